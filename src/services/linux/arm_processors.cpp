#include "services/linux/arm_processors.h"

#include <string_view>

namespace pelto::services::linux {
namespace {

struct Vendor {
  std::uint64_t implementer;
  std::string_view name;
};

struct Part {
  std::uint64_t implementer;
  std::uint64_t part;
  std::string_view model;
};

// The common implementers of 64-bit ARM machines and their parts.
constexpr Vendor VENDORS[] = {
    {0x41, "Arm"},      {0x42, "Broadcom"}, {0x43, "Cavium"},  {0x46, "Fujitsu"},   {0x48, "HiSilicon"},
    {0x4e, "NVIDIA"},   {0x50, "APM"},      {0x51, "Qualcomm"}, {0x53, "Samsung"},  {0x56, "Marvell"},
    {0x61, "Apple"},    {0x6d, "Microsoft"}, {0x70, "Phytium"}, {0xc0, "Ampere"},
};

constexpr Part PARTS[] = {
    {0x41, 0xd03, "Cortex-A53"},  {0x41, 0xd04, "Cortex-A35"},  {0x41, 0xd05, "Cortex-A55"},
    {0x41, 0xd07, "Cortex-A57"},  {0x41, 0xd08, "Cortex-A72"},  {0x41, 0xd09, "Cortex-A73"},
    {0x41, 0xd0a, "Cortex-A75"},  {0x41, 0xd0b, "Cortex-A76"},  {0x41, 0xd0c, "Neoverse-N1"},
    {0x41, 0xd0d, "Cortex-A77"},  {0x41, 0xd40, "Neoverse-V1"}, {0x41, 0xd41, "Cortex-A78"},
    {0x41, 0xd44, "Cortex-X1"},   {0x41, 0xd46, "Cortex-A510"}, {0x41, 0xd47, "Cortex-A710"},
    {0x41, 0xd48, "Cortex-X2"},   {0x41, 0xd49, "Neoverse-N2"}, {0x41, 0xd4a, "Neoverse-E1"},
    {0x41, 0xd4b, "Cortex-A78C"}, {0x41, 0xd4d, "Cortex-A715"}, {0x41, 0xd4e, "Cortex-X3"},
    {0x41, 0xd4f, "Neoverse-V2"}, {0x41, 0xd80, "Cortex-A520"}, {0x41, 0xd81, "Cortex-A720"},
    {0x41, 0xd82, "Cortex-X4"},   {0x41, 0xd84, "Neoverse-V3"}, {0x41, 0xd85, "Cortex-X925"},
    {0x41, 0xd87, "Cortex-A725"}, {0x41, 0xd8e, "Neoverse-N3"},
    {0x42, 0x516, "Vulcan"},
    {0x43, 0x0a1, "ThunderX 88XX"}, {0x43, 0x0a2, "ThunderX 81XX"}, {0x43, 0x0a3, "ThunderX 83XX"},
    {0x43, 0x0af, "ThunderX2 99XX"}, {0x43, 0x0b8, "ThunderX3 T110"},
    {0x46, 0x001, "A64FX"},
    {0x48, 0xd01, "Kunpeng-920"},
    {0x4e, 0x000, "Denver"}, {0x4e, 0x003, "Denver 2"}, {0x4e, 0x004, "Carmel"},
    {0x50, 0x000, "X-Gene"},
    {0x51, 0x001, "Oryon"},          {0x51, 0x800, "Kryo 2XX Gold"},   {0x51, 0x801, "Kryo 2XX Silver"},
    {0x51, 0x802, "Kryo 3XX Gold"},  {0x51, 0x803, "Kryo 3XX Silver"}, {0x51, 0x804, "Kryo 4XX Gold"},
    {0x51, 0x805, "Kryo 4XX Silver"}, {0x51, 0xc00, "Falkor"},         {0x51, 0xc01, "Saphira"},
    {0x53, 0x001, "Exynos M1"}, {0x53, 0x002, "Exynos M3"}, {0x53, 0x003, "Exynos M4"}, {0x53, 0x004, "Exynos M5"},
    // Efficiency and performance cores of one chip share its name.
    {0x61, 0x022, "Apple M1"},     {0x61, 0x023, "Apple M1"},     {0x61, 0x024, "Apple M1 Pro"},
    {0x61, 0x025, "Apple M1 Pro"}, {0x61, 0x028, "Apple M1 Max"}, {0x61, 0x029, "Apple M1 Max"},
    {0x61, 0x032, "Apple M2"},     {0x61, 0x033, "Apple M2"},     {0x61, 0x034, "Apple M2 Pro"},
    {0x61, 0x035, "Apple M2 Pro"}, {0x61, 0x038, "Apple M2 Max"}, {0x61, 0x039, "Apple M2 Max"},
    {0x6d, 0xd49, "Azure Cobalt 100"},
    {0x70, 0x662, "FTC662"}, {0x70, 0x663, "FTC663"}, {0x70, 0x862, "FTC862"},
    {0xc0, 0xac3, "AmpereOne"}, {0xc0, 0xac4, "AmpereOne A"},
};

}  // namespace

std::optional<ArmProcessorName> arm_processor_name(std::uint64_t implementer, std::uint64_t part) {
  for (const auto& vendor : VENDORS) {
    if (vendor.implementer != implementer) continue;
    ArmProcessorName name{std::string(vendor.name), std::nullopt};
    for (const auto& p : PARTS) {
      if (p.implementer == implementer && p.part == part) name.model = std::string(p.model);
    }
    return name;
  }
  return std::nullopt;
}

}  // namespace pelto::services::linux
