// The 95/98/Me port device stand-in: "\\.\TOVM2LP<n>.VXD" over the NT driver's "\\.\TOVM2LP<n>".
#include "portdriver/vxd_standin.h"

#include <string>

#include "portdriver/portctl.h"
#include "win/file.h"

namespace tova::portdriver {
namespace {

// Installing registers an opener for each of three device names; an open through one opens the
// matching NT device and wraps its handle in a VxdFile, which translates control numbers and
// passes writes through unchanged. Failures come back as Win32 error codes.
class VxdFile : public DeviceFile {
 public:
  explicit VxdFile(HANDLE device) : device_(device) {}
  ~VxdFile() override { CloseHandle(device_); }

  DWORD IoControl(DWORD number, std::span<const BYTE> in, std::span<BYTE> out, DWORD& returned) override {
    returned = 0;
    // The cast is needed because DeviceIoControl takes a non-const input pointer.
    BOOL ok = DeviceIoControl(device_, portctl::DeviceControlCode(number), const_cast<BYTE*>(in.data()),
                              DWORD(in.size()), out.data(), DWORD(out.size()), &returned, nullptr);
    return ok ? ERROR_SUCCESS : GetLastError();
  }
  DWORD Write(std::span<const BYTE> data, DWORD& written) override {
    return WriteFile(device_, data.data(), DWORD(data.size()), &written, nullptr) ? ERROR_SUCCESS : GetLastError();
  }

 private:
  HANDLE device_;
};

// Adds a single digit, so n must stay within 0 to 9; n = 2 without vxd gives \\.\TOVM2LP2.
std::u16string Name(int n, bool vxd) {
  return u"\\\\.\\TOVM2LP" + std::u16string(1, char16_t(u'0' + n)) + (vxd ? u".VXD" : u"");
}

}  // namespace

void InstallPortVxdStandIn() {
  for (int n = 1; n <= 3; ++n) {
    // Captures n by value because the opener can run after the loop has ended.
    RegisterDevice(Name(n, true), [n](const DeviceOpenRequest& request, DWORD& error) -> std::unique_ptr<DeviceFile> {
      HANDLE device = CreateFileW(Name(n, false).c_str(), request.access, request.shareMode, nullptr, OPEN_EXISTING,
                                  request.flags, nullptr);
      if (device == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return nullptr;
      }
      // From here the VxdFile owns the handle and closes it on destruction.
      return std::make_unique<VxdFile>(device);
    });
  }
}

void RemovePortVxdStandIn() {
  // The range and names must match those registered at install.
  for (int n = 1; n <= 3; ++n) UnregisterDevice(Name(n, true));
}

}  // namespace tova::portdriver
