// The task scheduler stand-in: a store of scheduled-task definitions (the task XML, kept byte for
// byte) under a root folder, driven with the task tool's command line ("/Create", "/Delete",
// "/Query"), so callers speak to it as they would to the system's tool.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "sablekit/base/error.h"

namespace quillpost::platform {

// The environment variable that names the root folder of the task store.
inline constexpr const char* kTasksRootVariable = "QUILLPOST_TASKS_ROOT";

// What the task tool answers: its outcome and what it printed.
struct TaskToolResult {
  sablekit::base::Result<void> status;
  std::string output;
};

class TaskScheduler {
 public:
  explicit TaskScheduler(std::filesystem::path root) : root_(std::move(root)) {}

  // The machine's store: $QUILLPOST_TASKS_ROOT, else /var/lib/quillpost/tasks.
  static TaskScheduler Default();

  // Runs the tool with these arguments (argv[1]...; options matched without case):
  //   /Create /TN <name> /XML <file> [/F]  stores the file's bytes as the task (/F replaces one)
  //   /Delete /TN <name> [/F]              removes the task
  //   /Query /TN <name>                    succeeds when the task exists
  // A task name is a path of folders and a name separated by "\" ("Vantorium\Quillpost Update").
  TaskToolResult Run(const std::vector<std::string>& args) const;

  // The stored definition of a task; an error when there is none.
  sablekit::base::Result<std::string> Definition(std::string_view name) const;

  const std::filesystem::path& Root() const { return root_; }

 private:
  sablekit::base::Result<std::filesystem::path> taskFile(std::string_view name) const;

  std::filesystem::path root_;
};

}  // namespace quillpost::platform
