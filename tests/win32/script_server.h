// A small RFC 2217 server of the tests' own on a loopback port, scripted by the test: it negotiates
// as ser2net does (DO COM-PORT-OPTION, WILL and DO BINARY, WILL ECHO, unprompted), answers each
// COM-PORT-OPTION request with the value asked for, records what it was asked, and lets the test
// send anything, close or reset the connection, or play a server that is not RFC 2217 at all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/telnet.h"

namespace gurivo::test {

class ScriptServer {
 public:
  enum class Mode : std::uint8_t {
    Rfc2217,        // as above
    Silent,         // accepts and never sends anything (reads what comes)
    Text,           // a raw TCP port: sends a line of text and keeps the connection
    InUse,          // negotiates, then "Port already in use\r\n" and closes, as ser2net does
    RefuseComPort,  // answers WILL COM-PORT-OPTION with DONT
    NoAnswers,      // negotiates, and answers no request
  };
  struct Request {
    std::uint8_t command;  // the client's code
    std::uint32_t value;
    bool operator==(const Request&) const = default;
  };

  // Listens on 127.0.0.1, or with `ipv6` on ::1, at `port` or a free one (Port() 0 when it
  // cannot).
  explicit ScriptServer(Mode mode = Mode::Rfc2217, bool ipv6 = false, int port = 0);
  ~ScriptServer();
  ScriptServer(const ScriptServer&) = delete;
  ScriptServer& operator=(const ScriptServer&) = delete;

  std::string Name() const;  // "rfc2217://127.0.0.1:PORT" or "rfc2217://[::1]:PORT"
  int Port() const { return port_; }

  // What the clients asked, in order, across connections.
  std::vector<Request> Requests() const;
  void ClearRequests();
  // Waits until the requests include `want` in order from the start of `from`.
  bool WaitForRequests(const std::vector<Request>& want, std::size_t from = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  int Connections() const;    // accepted so far
  bool ClientClosed() const;  // the current connection has seen the client's end of stream
  bool WaitClientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Answers no request from now on (true), or answers again (false).
  void Mute(bool on);
  // Answers a SET-CONTROL `asked` with `answer` instead.
  void AnswerControl(std::uint8_t asked, std::uint8_t answer);
  // Sends raw bytes, a COM-PORT-OPTION notification, or ends the current connection.
  void Send(const std::string& bytes);
  void Notify(std::uint8_t server_code, std::uint8_t value);
  void Close();  // end of stream
  void Reset();  // RST
  void StopListening();

 private:
  void Run();
  void Serve(int fd);
  void OnItem(int fd, const win32::detail::telnet::Item& item);

  Mode mode_;
  bool ipv6_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;
  int connections_ = 0;
  int conn_fd_ = -1;
  bool client_closed_ = false;
  bool mute_ = false;
  std::uint8_t answer_asked_ = 0, answer_with_ = 0;
  std::thread thread_;
};

}  // namespace gurivo::test
