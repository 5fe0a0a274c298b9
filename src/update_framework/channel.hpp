#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

// An unbounded channel with any number of senders and one receiver: the receiver learns the end
// when the last sender is gone, and a sender learns that the receiver has gone.
namespace vessa::update_framework {

template <typename T>
class Channel {
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<T> queue;
    int senders = 0;
    bool receiver_alive = true;
  };

 public:
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender& operator=(const Sender& other) {
      if (this != &other) {
        detach();
        state_ = other.state_;
        attach();
      }
      return *this;
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender&& other) noexcept {
      if (this != &other) {
        detach();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Sender() { detach(); }

    // False when the receiver is gone (the value is dropped).
    bool send(T value) const {
      std::lock_guard lock(state_->mutex);
      if (!state_->receiver_alive) return false;
      state_->queue.push_back(std::move(value));
      state_->cv.notify_all();
      return true;
    }

   private:
    friend class Channel;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }
    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
    void detach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->cv.notify_all();
      state_.reset();
    }
    std::shared_ptr<State> state_;
  };

  class Receiver {
   public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&&) noexcept = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->queue.clear();
    }

    // The next value; nothing once every sender is gone and the queue is drained.
    std::optional<T> recv() {
      std::unique_lock lock(state_->mutex);
      state_->cv.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (state_->queue.empty()) return std::nullopt;
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }

   private:
    friend class Channel;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  static std::pair<Sender, Receiver> make() {
    auto state = std::make_shared<State>();
    return {Sender(state), Receiver(state)};
  }
};

using ProgressSender = Channel<std::int16_t>::Sender;
using ProgressReceiver = Channel<std::int16_t>::Receiver;

}  // namespace vessa::update_framework
