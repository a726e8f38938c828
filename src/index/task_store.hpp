#pragma once
// The one store of all scan tasks' found-file indexes, behind one read-write lock. The task
// layer creates it with its task manager, adds the task records beside the indexes and owns
// the lock discipline (waiting or trying, and the texts of a refused access); the index code
// only works on the contents while its caller holds the right access.
//
// C++ locks do not poison: a write access that is left by an exception marks the store
// broken instead, and the task layer refuses further access once it sees the mark.

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "index/task_index.hpp"
#include "records/task_records.hpp"

namespace kavro::index {

// What the lock guards: the task records and their indexes, both keyed by task id (compared
// byte for byte).
struct TaskStoreData {
  std::map<std::string, records::ScanTask, std::less<>> tasks;
  std::map<std::string, TaskIndex, std::less<>> indexes;
};

class TaskStore {
 public:
  class ReadAccess {
   public:
    explicit ReadAccess(TaskStore& store) : lock_(store.mutex_), data_(store.data_) {}
    const TaskStoreData& operator*() const { return data_; }
    const TaskStoreData* operator->() const { return &data_; }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    const TaskStoreData& data_;
  };

  class WriteAccess {
   public:
    WriteAccess(TaskStore& store, std::unique_lock<std::shared_mutex> lock)
        : store_(&store), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    WriteAccess(WriteAccess&&) = default;
    ~WriteAccess() {
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_)
        store_->poisoned_.store(true);
    }
    TaskStoreData& operator*() const { return store_->data_; }
    TaskStoreData* operator->() const { return &store_->data_; }

   private:
    TaskStore* store_;
    std::unique_lock<std::shared_mutex> lock_;
    int exceptions_;
  };

  // Both wait for the lock.
  ReadAccess read() { return ReadAccess(*this); }
  WriteAccess write() { return WriteAccess(*this, std::unique_lock(mutex_)); }
  // One attempt, without waiting.
  std::optional<WriteAccess> try_write() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return WriteAccess(*this, std::move(lock));
  }
  // True once a writer has failed while holding the lock.
  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  TaskStoreData data_;
};

// The index held under exactly this task id, or TaskNotFound with the id.
Result<TaskIndex*> find_task_index(TaskStoreData& store, std::string_view task_id);
Result<const TaskIndex*> find_task_index(const TaskStoreData& store, std::string_view task_id);

}  // namespace kavro::index
