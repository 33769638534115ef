// A connection's cancel key, sent from a thread of its own. Sending it opens
// a new connection to the server, which against a server that no longer
// answers blocks until the TCP timeouts give up: whoever asks for a cancel
// (the interrupt watcher, a worker stopping the others) must not wait for
// that, nor hold anything another thread waits on while it lasts.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace ferrowain::sql {

class CancelRequest {
 public:
  // The key of conn as it is now; send() does nothing when libpq gives none.
  explicit CancelRequest(PGconn* conn);
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;

  // Starts sending the cancel unless one is still on its way; never blocks.
  // The sending thread keeps what it needs alive, so the request (and the
  // connection) may go away before it is done.
  void send() noexcept;
  // Waits until no cancel is on its way (the server has taken it, or the
  // attempt failed), looking at giveUp() every few hundredths of a second
  // and returning early once it says so.
  void waitSent(const std::function<bool()>& giveUp);

 private:
  struct Key {
    PGcancel* cancel = nullptr;
    std::atomic<bool> inFlight{false};
    std::mutex mu;
    std::condition_variable done;
    ~Key() {
      if (cancel != nullptr) PQfreeCancel(cancel);
    }
  };
  std::shared_ptr<Key> key_;
};

}  // namespace ferrowain::sql
