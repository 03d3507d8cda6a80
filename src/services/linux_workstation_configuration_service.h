#pragma once

#include "services/workstation_configuration_service.h"

namespace pelto::services {

// Describes the workstation from the given readers; the processor use of a build covers the time since
// the previous build of the same service.
class LinuxWorkstationConfigurationService final : public OsWorkstationConfigurationService {
 public:
  LinuxWorkstationConfigurationService(PeltoSettings settings, Configuration configuration,
                                       SystemService system_service, WorkstationReaders readers);

  WorkstationConfiguration build() override;

 private:
  SystemFacts system_;
  PeltoSettings settings_;
  Configuration configuration_;
  SystemService system_service_;
  WorkstationReaders readers_;
};

}  // namespace pelto::services
