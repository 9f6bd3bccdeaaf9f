// kestrelvane-sample: the small program the sample setup installs. It prints who started it
// and with which arguments; when ORB_SAMPLE_MARK names a file, it appends the same line there,
// so that a test can see that (and as whom) the product was started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    std::string line = "kestrelvane-sample started uid=" + std::to_string(::getuid()) + " args=[";
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    line += "]\n";
    std::fputs(line.c_str(), stdout);
    if (const char* mark = std::getenv("ORB_SAMPLE_MARK"); mark && *mark) {
        int fd = ::open(mark, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) return 1;
        bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        ::close(fd);
        if (!ok) return 1;
    }
    return 0;
}
