#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/page_call.h"
#include "base/result.h"
#include "shell/web_engine.h"

namespace pelto::shell {

// Answers one page call exactly once. Made, answered and destroyed on the main thread.
class PendingReply {
 public:
  PendingReply(std::string command, std::unique_ptr<PageReply> reply);
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  // A call that nobody answered is answered so.
  ~PendingReply();

  // Later answers are dropped.
  void answer(const Result<nlohmann::json>& result);

 private:
  std::string command_;
  std::unique_ptr<PageReply> reply_;
  bool answered_ = false;
};

using Reply = std::unique_ptr<PendingReply>;

}  // namespace pelto::shell
