#include "platform/hidapi_library.h"

#include <hidapi.h>

namespace isp {

HidApiCalls HidLibraryCalls(const HidLibraryText& system) {
  HidApiCalls c;
  c.enumerate = [system] {
    std::vector<HidDeviceInfo> found;
    if (hid_init() != 0) return found;
    hid_device_info* all = hid_enumerate(0, 0);
    for (const hid_device_info* d = all; d != nullptr; d = d->next) {
      HidDeviceInfo i;
      i.path = system.path(d->path != nullptr ? d->path : "");
      i.vendorId = d->vendor_id;
      i.productId = d->product_id;
      i.product = system.utf8(d->product_string);
      i.serialNumber = system.utf8(d->serial_number);
      i.manufacturer = system.utf8(d->manufacturer_string);
      found.push_back(std::move(i));
    }
    hid_free_enumeration(all);
    return found;
  };
  c.open = [system](const std::string& path, HidOpenFailure& why) -> void* {
    if (hid_init() != 0) {
      why = {HidOpenError::Other, 0, path};
      return nullptr;
    }
    hid_device* h = hid_open_path(path.c_str());
    if (h == nullptr) {
      why = system.whyNotOpened(path);
      return nullptr;
    }
    hid_set_nonblocking(h, 1);
    return h;
  };
  c.close = [](void* h) { hid_close(static_cast<hid_device*>(h)); };
  c.write = [](void* h, const std::uint8_t* data, std::size_t size) {
    // A backend that pads a report to the device's length counts the padding as written.
    const int n = hid_write(static_cast<hid_device*>(h), data, size);
    return n > static_cast<int>(size) ? static_cast<int>(size) : n;
  };
  c.read = [](void* h, std::uint8_t* data, std::size_t size) {
    return hid_read(static_cast<hid_device*>(h), data, size);
  };
  return c;
}

} // namespace isp
