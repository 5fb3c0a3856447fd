// TThread on std::thread.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/vcl/classes.h"

namespace vcl {

struct TThread::State {
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::thread thread;
  std::thread::id id;
  bool started = false;
  bool finished = false;
  int return_value = 0;
  std::atomic<bool> terminated{false};
};

TThread::TThread(bool CreateSuspended) : state_(std::make_shared<State>()) {
  // A thread that runs at once could call Execute before the derived object is built, so every
  // thread starts suspended and is started by Resume.
  (void)CreateSuspended;
}

TThread::~TThread() {
  std::shared_ptr<State> s = state_;
  Terminate();
  std::unique_lock lock(s->mutex);
  if (!s->started) return;
  if (s->id == std::this_thread::get_id()) {
    lock.unlock();
    s->thread.detach();  // deleted by its own Execute or by FreeOnTerminate
    return;
  }
  s->finished_cv.wait(lock, [&] { return s->finished; });
  lock.unlock();
  if (s->thread.joinable()) s->thread.join();
}

void TThread::Resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return;
  std::shared_ptr<State> s = state_;
  state_->thread = std::thread([this, s] {
    {
      std::lock_guard l(s->mutex);
      s->id = std::this_thread::get_id();
    }
    if (!s->terminated.load()) {
      try {
        Execute();
      } catch (...) {  // NOLINT(bugprone-empty-catch)
        // Execute ends the thread by throwing as well as by returning.
      }
    }
    bool free_self = FreeOnTerminate;
    int result = ReturnValue;
    {
      std::lock_guard l(s->mutex);
      s->return_value = result;
      s->finished = true;
    }
    s->finished_cv.notify_all();
    if (free_self) delete this;
  });
  // Only a thread that exists has started: if std::thread threw, the object stays deletable.
  state_->started = true;
}

void TThread::Terminate() {
  state_->terminated.store(true);
}

bool TThread::Terminated() const {
  return state_->terminated.load();
}

int TThread::WaitFor() {
  std::shared_ptr<State> s = state_;  // the object may free itself while we wait
  std::unique_lock lock(s->mutex);
  if (s->started && s->id == std::this_thread::get_id()) {
    throw Exception("a thread cannot wait for itself");
  }
  if (!s->started) throw Exception("a thread cannot be waited for before it is started");
  s->finished_cv.wait(lock, [&] { return s->finished; });
  return s->return_value;
}

bool TThread::IsCurrentThread() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && state_->id == std::this_thread::get_id();
}

}  // namespace vcl
