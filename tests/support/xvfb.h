#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace pelto::testing {

// An X server of the test's own (Xvfb, 1280x800x24) on a free display number, stopped with the object.
class Xvfb {
 public:
  // `options` go to Xvfb after the defaults, such as {"-extension", "X-Resource"} to leave one out.
  explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& options = {});
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N"
  const std::string& display() const { return display_; }
  // Sets DISPLAY for this process.
  void export_display() const;
  // Ends the server now, as at the end of a desktop session.
  void stop();

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace pelto::testing
