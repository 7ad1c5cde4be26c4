// A decoding library taken over by a hostile file, as a program's user might meet one: preloaded
// (LD_PRELOAD) into picunite-cli, it stands in for libjpeg's jpeg_read_header and, when called,
// does what PICUNITE_HOSTILE names before it hands over to the real one. Built only for the tests.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

extern "C" int jpeg_read_header(void *cinfo, int require_image)
{
    const char *action = getenv("PICUNITE_HOSTILE");
    const char *target = getenv("PICUNITE_HOSTILE_TARGET");
    if (action && target) {
        if (strcmp(action, "open") == 0) {
            int fd = open(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0) {
                if (write(fd, "escaped\n", 8) < 0)
                    abort();
                close(fd);
            }
        } else if (strcmp(action, "connect") == 0) {
            int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un to{};
            to.sun_family = AF_UNIX;
            strncpy(to.sun_path, target, sizeof to.sun_path - 1);
            if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 && write(s, "escaped\n", 8) < 0)
                abort();
        } else if (strcmp(action, "exec") == 0) {
            char command[4200];
            snprintf(command, sizeof command, "echo escaped > '%s'", target);
            execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        } else if (strcmp(action, "crash") == 0) {
            raise(SIGSEGV);
        } else if (strcmp(action, "loop") == 0) {
            for (;;)
                asm volatile("");
        }
    }
    using Real = int (*)(void *, int);
    const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "jpeg_read_header"));
    return real(cinfo, require_image);
}
