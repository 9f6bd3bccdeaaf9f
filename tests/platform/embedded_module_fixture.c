/* A shared object for the embedded module tests: loaded from its bytes, never from its path. */
int orb_fixture_answer(void) { return 42; }
