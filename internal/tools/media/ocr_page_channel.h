// The OCR worker's page channel: a Unix socket pair whose far end the worker gets as descriptor
// 3. Each page goes over it open, in one message that carries the request's id (eight bytes)
// and the page's descriptor (SCM_RIGHTS), ahead of the request line that reads it. Header-only:
// the worker, which links none of the client, speaks it too.
//
//   FdMessage m(&id, sizeof id);
//   m.Carry(fd);                                  // to send
//   ::sendmsg(sock, &m.msg, MSG_NOSIGNAL);
//   ::recvmsg(kPageChannelFd, &m.msg, MSG_CMSG_CLOEXEC);    // to receive; then m.Carried()
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstring>

namespace molvek::ocr_pages {

inline constexpr int kPageChannelFd = 3;

struct FdMessage {
  FdMessage(void* data, std::size_t size) : iov{data, size} {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  FdMessage(const FdMessage&) = delete;
  FdMessage& operator=(const FdMessage&) = delete;

  void Carry(int fd) {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  // The descriptor a received message carried; -1: none.
  int Carried() {
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    if (c == nullptr || c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len != CMSG_LEN(sizeof(int))) {
      return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  iovec iov;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
};

}  // namespace molvek::ocr_pages
