// The window module's entry point (module_entries.h).
#include "ui/toolkit/gtk/gtk_backend.h"
#include "ui/toolkit/gtk/module_entries.h"

extern "C" bool orb_gtk_module_open() { return orb::ui::InitGtkWindowBackend(); }
static_assert(sizeof(&orb_gtk_module_open) == sizeof(orb::ui::GtkModuleOpen));
