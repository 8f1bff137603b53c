// A sibling file named for epoll may call it.
int watcher() { return ::epoll_create1(EPOLL_CLOEXEC); }
