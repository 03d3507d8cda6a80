#pragma once

#include <memory>
#include <optional>
#include <string>

#include "services/platform.h"
#include "services/system_service.h"

namespace pelto::testing {

// User facts that a test sets field by field; absent fields read as unreadable.
struct FakeUserFacts final : services::UserFactsReader {
  std::optional<std::string> full_name_value = "Ann Example";
  std::optional<std::string> user_name_value = "ann";
  std::optional<std::string> device_name_value = "Ann's Laptop";
  std::optional<std::string> host_name_value = "ann-laptop";
  std::string platform_value = "Linux";
  std::optional<std::string> distribution_value = "Debian GNU/Linux 12";
  std::string desktop_value = "GNOME";
  std::optional<std::string> architecture_value = "x86_64";

  std::optional<std::string> full_name() const override { return full_name_value; }
  std::optional<std::string> user_name() const override { return user_name_value; }
  std::optional<std::string> device_name() const override { return device_name_value; }
  std::optional<std::string> host_name() const override { return host_name_value; }
  std::string platform() const override { return platform_value; }
  std::optional<std::string> distribution() const override { return distribution_value; }
  std::string desktop_environment() const override { return desktop_value; }
  std::optional<std::string> architecture() const override { return architecture_value; }
};

// A platform identifier that is given, or unreadable when absent.
struct FakePlatformIdentifier final : services::PlatformIdentifierReader {
  std::optional<std::string> uuid = "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4";
  Result<std::string> platform_uuid() const override {
    if (uuid) return *uuid;
    return fail("no platform identifier");
  }
};

// A dscl listing and an effective user's name that are given, or that cannot be had when absent.
struct FakeUserDirectory final : services::UserDirectory {
  std::optional<std::string> listing;
  std::optional<std::string> user_name = "ann";
  Result<std::string> list_generated_uids() const override {
    if (listing) return *listing;
    return fail("dscl cannot be started");
  }
  Result<std::string> effective_user_name() const override {
    if (user_name) return *user_name;
    return fail("no entry for the effective user");
  }
};

}  // namespace pelto::testing
