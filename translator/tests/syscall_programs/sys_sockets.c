/* Sockets: a stream pair with select and poll, descriptor passing with sendmsg and
 * recvmsg, and a loopback TCP connection. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* One process plays both ends of each connection, so every send comes before the blocking receive
   that matches it. Only a failed stream pair or TCP setup returns 1; other results just show in
   the printed lines. */
int main(void) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 1;
    fd_set rs;
    FD_ZERO(&rs);
    FD_SET(sv[0], &rs);
    struct timeval tv = {0, 1000};
    printf("select before data=%d\n", select(sv[0] + 1, &rs, NULL, NULL, &tv));
    send(sv[1], "ping", 4, 0);
    /* select rewrites the set, leaving it empty after the timeout, and may also change tv on
       Linux, so both are set again. */
    FD_ZERO(&rs);
    FD_SET(sv[0], &rs);
    tv.tv_sec = 1;
    int n = select(sv[0] + 1, &rs, NULL, NULL, &tv);
    printf("select after data=%d isset=%d\n", n, FD_ISSET(sv[0], &rs) != 0);
    struct pollfd pf = {sv[0], POLLIN, 0};
    printf("poll=%d revents_in=%d\n", poll(&pf, 1, 1000), (pf.revents & POLLIN) != 0);
    char buf[16] = {0};
    printf("recv=%zd '%s'\n", recv(sv[0], buf, sizeof buf, 0), buf);

    int ds[2], pp[2];
    socketpair(AF_UNIX, SOCK_DGRAM, 0, ds);
    pipe(pp);
    char byte = 'f';
    struct iovec iov = {&byte, 1};
    /* The header member gives the byte array the alignment that a cmsghdr needs. */
    union {
        struct cmsghdr h;
        char b[CMSG_SPACE(sizeof(int))];
    } ctl;
    struct msghdr m;
    memset(&m, 0, sizeof m);
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = ctl.b;
    m.msg_controllen = sizeof ctl.b;
    /* CMSG_FIRSTHDR yields null unless msg_controllen already has room for a header. */
    struct cmsghdr *c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pp[1], sizeof(int));
    printf("sendmsg=%zd\n", sendmsg(ds[0], &m, 0));
    memset(&ctl, 0, sizeof ctl);
    /* Both lengths are in-out: recvmsg takes the capacity here and stores the received size. */
    m.msg_controllen = sizeof ctl.b;
    byte = 0;
    ssize_t r = recvmsg(ds[1], &m, 0);
    c = CMSG_FIRSTHDR(&m);
    int got = -1;
    if (c && c->cmsg_type == SCM_RIGHTS) memcpy(&got, CMSG_DATA(c), sizeof got);
    printf("recvmsg=%zd byte=%c fd_passed=%d\n", r, byte, got >= 0);
    /* The received number is a new descriptor for the pipe's write end, so the 13 bytes come out
       of pp[0]. */
    if (got >= 0) {
        write(got, "via passed fd", 13);
        char pb[16] = {0};
        read(pp[0], pb, 13);
        printf("pipe got '%s'\n", pb);
    }

    int ls = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t sl = sizeof sa;
    /* Port 0 lets the kernel choose a free port; getsockname writes it into sa for connect. */
    if (bind(ls, (struct sockaddr *)&sa, sizeof sa) != 0 || listen(ls, 1) != 0 ||
        getsockname(ls, (struct sockaddr *)&sa, &sl) != 0) {
        puts("tcp setup failed");
        return 1;
    }
    int cs = socket(AF_INET, SOCK_STREAM, 0);
    /* The listen backlog completes the handshake, so connect returns before accept runs. */
    int cr = connect(cs, (struct sockaddr *)&sa, sizeof sa);
    int as = accept(ls, NULL, NULL);
    struct timeval to = {2, 0};
    /* Lost data makes recv return -1 after two seconds instead of hanging. */
    setsockopt(as, SOL_SOCKET, SO_RCVTIMEO, &to, sizeof to);
    send(cs, "tcp!", 4, 0);
    memset(buf, 0, sizeof buf);
    printf("tcp connect=%d accept_ok=%d recv=%zd '%s'\n", cr, as >= 0, recv(as, buf, sizeof buf, 0), buf);
    return 0;
}
