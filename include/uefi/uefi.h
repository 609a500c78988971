// Everything the driver and the simulator share of the UEFI and PI interfaces.
#pragma once

#include "uefi/base.h"
#include "uefi/dxe_services.h"
#include "uefi/protocol/address_conversion.h"
#include "uefi/protocol/device_path.h"
#include "uefi/protocol/hii.h"
#include "uefi/protocol/loaded_image.h"
#include "uefi/protocol/pcd.h"
#include "uefi/protocol/simple_file_system.h"
#include "uefi/protocol/smm.h"
#include "uefi/protocol_access.h"
#include "uefi/tables.h"
