#include "tasks/report_sender.h"

#include "base/debug_text.h"
#include "base/logging.h"

namespace pelto::tasks {

void log_send_failure(std::string_view target, std::string_view error) {
  log::error(target, "{}{}", FAILED_TO_SEND_EVENTS, quote_text(error));
}

bool report(std::string_view target, const std::string& api_key, const PeltoSettings& settings,
            bool authenticate_after_failure,
            const std::function<Result<void>(const backends::corvane::CorvaneClient& client)>& call) {
  const auto client = backends::corvane::CorvaneClient::create(api_key, settings);
  if (!client) return false;
  const auto authenticated = client->authenticate(settings);
  const Result<void> sent = call(authenticated);
  if (sent) return true;
  if (authenticate_after_failure) (void)client->authenticate(settings);
  log_send_failure(target, sent.error());
  return false;
}

}  // namespace pelto::tasks
