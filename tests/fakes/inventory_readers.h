#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/platform.h"

namespace pelto::testing {

// Set when the reader that holds it is destroyed, so that a test sees its owner let go of it.
struct ReleaseSignal {
  std::shared_ptr<std::promise<void>> promise = std::make_shared<std::promise<void>>();
  ReleaseSignal() = default;
  ReleaseSignal(const ReleaseSignal&) = delete;
  ReleaseSignal& operator=(const ReleaseSignal&) = delete;
  ~ReleaseSignal() { promise->set_value(); }
};

// Gives the same facts at every refresh and counts the refreshes across threads.
struct FakeSystemFacts final : services::SystemFactsReader {
  services::SystemFacts facts;
  std::shared_ptr<std::atomic<int>> refreshes = std::make_shared<std::atomic<int>>(0);
  ReleaseSignal released;
  services::SystemFacts refresh() override {
    ++*refreshes;
    return facts;
  }
};

struct FakeBatteries final : services::BatteryReader {
  std::vector<services::BatteryReading> batteries;
  std::vector<services::BatteryReading> read_batteries() override { return batteries; }
};

struct FakeDisplays final : services::DisplayReader {
  std::vector<services::DisplayReading> displays;
  std::vector<services::DisplayReading> list_displays() override { return displays; }
};

struct FakeHardwareProfile final : services::HardwareProfileReader {
  std::optional<services::ComputerSystem> profile;
  std::optional<services::ComputerSystem> read_hardware_profile() override { return profile; }
};

// A lister whose answer is given, or that fails when absent; counts its listings across threads.
struct FakeApplicationsLister final : services::InstalledApplicationsLister {
  std::optional<std::vector<services::InstalledApplicationInfo>> applications;
  std::shared_ptr<std::atomic<int>> listings = std::make_shared<std::atomic<int>>(0);
  ReleaseSignal released;
  Result<std::vector<services::InstalledApplicationInfo>> list_applications() override {
    ++*listings;
    if (applications) return *applications;
    return fail("the index cannot be queried");
  }
};

}  // namespace pelto::testing
