#pragma once
// Descriptors: readable and writable descriptors with kept error state, files,
// and the handler base that finishes asynchronous writes.

#include <cstdint>
#include <memory>
#include <string>

#include "libnet/error.h"
#include "libnet/interfaces.h"
#include "libnet/membuff.h"

namespace Net {

enum IoStatus : int32_t {
  Ok = 0,         // succeeded (data read, write accepted, descriptor ready)
  Again = 1,      // EAGAIN or EINTR: nothing happened, try again
  EndOfData = 2,  // a read returned 0 bytes
  Timeout = 3,    // Poll waited the whole time-out
  Failed = 4,     // LastErrStr / LastErrno tell why
};

class Fd_IO : public std::enable_shared_from_this<Fd_IO>, public Fd {
 public:
  Fd_IO();
  Fd_IO(std::shared_ptr<IHandler> handler, int read_timeout, int write_timeout, int fd, bool blocking);
  ~Fd_IO() override;
  Fd_IO(const Fd_IO&) = delete;
  Fd_IO& operator=(const Fd_IO&) = delete;

  std::shared_ptr<IHandler> get_handler() override { return handler_; }
  void set_handler(std::shared_ptr<IHandler> handler) override { handler_ = std::move(handler); }
  int32_t get_read_timeout() override { return read_timeout_; }
  int32_t get_write_timeout() override { return write_timeout_; }
  // Final, and the two plain below: a caller that knows its Fd_IO reads them
  // without a call, on the path from a wake-up to the answer.
  int32_t get_fd() final { return fd_; }

  virtual IoStatus Read(char* buffer, unsigned int length, int& count);
  // ReadInto the buffer's storage.
  virtual IoStatus Read(MemBuff buffer, unsigned int length);
  // Reads up to `length` bytes appended to `buffer`, which grows as needed.
  IoStatus ReadInto(MemBuffImpl& buffer, unsigned int length);
  virtual IoStatus Write(MemBuff buffer, int& count);
  virtual IoStatus Write(const char* data, unsigned int length, int& count);
  virtual IoStatus Poll(short mask, int milliseconds);
  virtual IoStatus AsyncWrite(MemBuff buffer, bool& done);
  virtual IoStatus Block(bool blocking);
  virtual IoStatus CloseExec(bool on);
  virtual IoStatus Close();
  virtual const char* LastErrStr() const { return err_text_.c_str(); }
  virtual int LastErrno() const { return err_no_; }
  bool WriteProgress() const { return write_in_progress_; }
  virtual int read_data(char* buffer, unsigned int length);
  virtual int write_data(const char* data, unsigned int length);
  // One write of two ranges in a row, as write_data writes one; the count
  // written, or -1 with errno set.  Either range may be empty.  Up to
  // kJoinedWriteLimit bytes in all, the two are joined and leave through
  // write_data; more leave in a gathering send on a socket, without
  // SIGPIPE, and in writev on anything else.
  static constexpr unsigned int kJoinedWriteLimit = 512;
  virtual int write_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length);
  virtual void set_errno();
  void reset_errno() { err_no_ = 0; }

  // Write of two byte ranges in a row with one call (write_parts), results
  // as the one-range form.  Throws as that form, and for more than 2 GiB of
  // bytes.
  IoStatus WriteParts(const char* head, unsigned int head_length, const char* body, unsigned int body_length,
                      int& count);

  // AsyncWrite of two byte ranges in a row (a frame's length field and its
  // payload), written from where they lie: only what the descriptor does not
  // take now is copied, into the pending buffer.  Ok with done false when a
  // rest is pending; Again or Failed only when nothing at all went out.
  // Throws as the one-buffer form, and for more than 2 GiB of bytes.
  // The first write is made here, inline: a short frame that leaves whole
  // costs its sender no further call.
  IoStatus AsyncWriteParts(const char* head, unsigned int head_length, const char* body, unsigned int body_length,
                           bool& done) {
    done = false;
    if (write_in_progress_) throw Error("Write operation in progress", 0);
    const uint64_t total = static_cast<uint64_t>(head_length) + body_length;
    if (total > 0x7fffffffu) throw Error("Write too long", 0);
    if (total == 0) {
      done = true;
      return IoStatus::Ok;
    }
    int n;
    if (stream_socket_ && total <= kJoinedWriteLimit) n = send_joined(head, head_length, body, body_length);
    else if (head_length) n = write_parts(head, head_length, body, body_length);
    else n = write_data(body, static_cast<unsigned int>(total));
    if (n >= 0 && static_cast<uint64_t>(n) == total) {
      done = true;
      return IoStatus::Ok;
    }
    return async_write_parts_rest(head, head_length, body, body_length, n, done);
  }

  // Sends more of the pending buffer.  True while the write goes on or when
  // it has just completed (WriteProgress tells which); false when it failed.
  // A would-block or interrupted write keeps the rest pending.
  bool post_write();
  void reset_post_write();

  bool IsBlocking() const { return blocking_; }

  // For the socket classes: error state and descriptor.
  // Called by a stream socket class, whose Read(char*, ...), read_data and
  // write_parts are Fd_IO's own and whose write_data is a send without
  // SIGPIPE, all final: ReadInto and AsyncWriteParts then read and write
  // without a virtual call.
  void streams_as_socket() { stream_socket_ = true; }
  // Records a failure: text = prefix + description of errno, number = errno.
  void fail_with(const char* prefix);
  void set_error_text(std::string text) { err_text_ = std::move(text); }
  void set_error_number(int e) { err_no_ = e; }
  void set_descriptor(int fd) { fd_ = fd; }
  bool blocking_flag() const { return blocking_; }
  // One sendmsg of two ranges in a row to `to` (none when null); the count
  // sent, or -1 with errno set.
  int send_parts(const char* head, unsigned int head_length, const char* body, unsigned int body_length,
                 const void* to, unsigned int to_length, int flags);

 private:
  // A stream socket's write_parts of at most kJoinedWriteLimit bytes in
  // all, without its calls: the ranges joined, sent in one send.
  int send_joined(const char* head, unsigned int head_length, const char* body, unsigned int body_length);
  // What a read that answered `count` (read_data's answer) comes to, its
  // failure or end recorded.
  IoStatus read_status(int count);
  // AsyncWriteParts after its first write, which answered `n`: the failure
  // when nothing went out, else the rest sent or left pending.
  IoStatus async_write_parts_rest(const char* head, unsigned int head_length, const char* body,
                                  unsigned int body_length, int n, bool& done);

  std::string err_text_;
  int32_t err_no_ = 0;
  bool blocking_ = false;
  std::shared_ptr<IHandler> handler_;
  int32_t fd_ = -1;
  int32_t read_timeout_ = -1;
  int32_t write_timeout_ = -1;
  bool write_in_progress_ = false;
  bool stream_socket_ = false;  // see streams_as_socket
  int32_t written_ = 0;
  MemBuff pending_;
};

class File : public Fd_IO {
 public:
  enum : int { FLAG_READ = 2, FLAG_WRITE = 4, FLAG_CREATE = 8, FLAG_TRUNCATE = 16 };
  File() = default;
  File(std::shared_ptr<IHandler> handler, int fd, bool blocking) : Fd_IO(std::move(handler), -1, -1, fd, blocking) {}
  virtual IoStatus Open(const char* path, int flags, int mode);
};

// The polled Fd as its Fd_IO; throws Net::Error when expired or no Fd_IO.
Fd_IO* checked_Fd_IO(std::weak_ptr<Fd> fd);

class IPoller;

// Handler base: turns the loop's events into calls on the Fd_IO concerned and
// finishes pending asynchronous writes by itself.
class IOHandler : public IHandler {
 public:
  explicit IOHandler(std::weak_ptr<IPoller> loop) : loop_(std::move(loop)) {}

  bool busy(std::weak_ptr<Fd> fd) const override;
  void shutdown(std::weak_ptr<Fd> fd) override;
  void poll_in(std::weak_ptr<Fd> fd) override;
  void poll_out(std::weak_ptr<Fd> fd) override;
  void poll_in_timeout(std::weak_ptr<Fd> fd) override;
  void poll_out_timeout(std::weak_ptr<Fd> fd) override;

  virtual void WriteDone(std::weak_ptr<Fd_IO> fd, bool ok) = 0;
  virtual void ReadReady(std::weak_ptr<Fd_IO> fd) = 0;
  virtual void WriteReady(std::weak_ptr<Fd_IO> fd) = 0;
  virtual void ReadTimeout(std::weak_ptr<Fd_IO> fd) = 0;
  virtual void WriteTimeout(std::weak_ptr<Fd_IO> fd) = 0;
  virtual bool Busy(std::weak_ptr<Fd_IO> fd) const = 0;
  virtual void Shutdown(std::weak_ptr<Fd_IO> fd) = 0;

 protected:
  std::weak_ptr<IPoller> loop_;
};

}  // namespace Net
