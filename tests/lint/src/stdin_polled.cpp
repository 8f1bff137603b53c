// A comment may name SO_PEERCRED or /proc/self/fd.
int ends(int* fds) { return ::pipe2(fds, O_CLOEXEC); }
