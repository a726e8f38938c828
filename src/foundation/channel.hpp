#pragma once
// A small channel between threads (mutex + condition variable). The receiver learns when
// every sender has gone without sending, and a sender learns when the receiver has gone, so a
// waiter that gave up can be left to finish on its own and its late answer is dropped.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kavro::foundation {

enum class RecvStatus { Value, TimedOut, Disconnected };

template <class T>
struct RecvResult {
  RecvStatus status = RecvStatus::Disconnected;
  std::optional<T> value;
};

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<T> queue;
  int senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mutex);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(const Sender&) = delete;
  Sender& operator=(Sender&&) = delete;
  ~Sender() {
    if (!s_) return;
    {
      std::lock_guard lock(s_->mutex);
      --s_->senders;
    }
    s_->cv.notify_all();
  }

  // False when the receiver has gone; the value is then dropped.
  bool send(T value) {
    {
      std::lock_guard lock(s_->mutex);
      if (!s_->receiver_alive) return false;
      s_->queue.push_back(std::move(value));
    }
    s_->cv.notify_all();
    return true;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() {
    if (!s_) return;
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->queue.clear();
  }

  // Waits at most `timeout` for a value.
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(s_->mutex);
    bool ready = s_->cv.wait_for(lock, timeout,
                                 [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(ready);
  }

  // Waits without limit.
  RecvResult<T> recv() {
    std::unique_lock lock(s_->mutex);
    s_->cv.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
    return take(true);
  }

 private:
  RecvResult<T> take(bool ready) {
    RecvResult<T> r;
    if (!s_->queue.empty()) {
      r.status = RecvStatus::Value;
      r.value = std::move(s_->queue.front());
      s_->queue.pop_front();
    } else {
      r.status = ready ? RecvStatus::Disconnected : RecvStatus::TimedOut;
    }
    return r;
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace kavro::foundation
