// The machine id: the machine's hardware UUID as a GUID.
#pragma once

#include "core/Error.h"
#include "core/Guid.h"

namespace Home {

// Copies the machine id into guid; always Common::Success. The id is read on
// the first call and kept for the life of the process: the firmware's
// product UUID (/sys/class/dmi/id/product_uuid), else the system's machine
// id (/etc/machine-id, 32 hexadecimal digits read as 8-4-4-4-12), else the
// all-zero GUID. Any thread may call it.
Common::Error GetComputerId(Common::GuidTemplate<Common::LittleEndian>& guid);

}  // namespace Home
