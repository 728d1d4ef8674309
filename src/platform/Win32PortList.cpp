// The serial ports of a Windows PC: every port the system has named (the SERIALCOMM device map,
// which also holds ports without a device interface), with the USB details of those behind a
// USB device taken from SetupAPI.
#include <windows.h>
// clang-format off: windows.h first; initguid.h before the headers whose GUIDs this file uses
#include <cfgmgr32.h>
#include <initguid.h>
#include <setupapi.h>
// clang-format on

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/Result.h"
#include "platform/PortList.h"

namespace platform {
namespace {

// The device interface class of serial ports (ntddser.h has it, but that header wants the
// driver kit's types).
// The product text a USB device reports about itself (devpkey.h's
// DEVPKEY_Device_BusReportedDeviceDesc, defined here so that no GUID library is needed).
const DEVPROPKEY kBusReportedDeviceDesc = {
    {0x540B947E, 0x8B40, 0x45BC, {0xA8, 0xA2, 0x6A, 0x0B, 0x89, 0x4C, 0xBD, 0xA2}}, 4};

DEFINE_GUID(kComPortInterface, 0x86E0D1E0, 0x8089, 0x11D0, 0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F,
            0x73);

std::string narrow(const wchar_t* text, int length = -1) {
    if (!text) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
    if (length < 0 && !out.empty()) out.pop_back();  // the terminating NUL
    return out;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

/// The four hex digits after `key` ("VID_" or "PID_") in a hardware or instance id.
int hexAfter(const std::string& id, const char* key) {
    const auto at = upper(id).find(key);
    if (at == std::string::npos || at + 8 > id.size()) return 0;
    return static_cast<int>(std::strtol(id.substr(at + 4, 4).c_str(), nullptr, 16));
}

std::string instanceId(DEVINST inst) {
    wchar_t id[MAX_DEVICE_ID_LEN + 1] = {};
    if (CM_Get_Device_IDW(inst, id, MAX_DEVICE_ID_LEN, 0) != CR_SUCCESS) return {};
    return narrow(id);
}

/// The serial number a USB device reports is the last part of its instance id
/// ("USB\VID_1A86&PID_7523\5&1A2B3C&0&2" has none: Windows made that part up, with '&').
/// A port on one interface of a composite device ("...&MI_00\...") takes its parent's.
std::string usbSerial(DEVINST inst) {
    std::string id = instanceId(inst);
    if (upper(id).find("&MI_") != std::string::npos) {
        DEVINST parent = 0;
        if (CM_Get_Parent(&parent, inst, 0) != CR_SUCCESS) return {};
        id = instanceId(parent);
    }
    const auto slash = id.rfind('\\');
    if (slash == std::string::npos) return {};
    std::string serial = id.substr(slash + 1);
    return serial.find('&') == std::string::npos ? serial : std::string();
}

std::string registryText(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
    wchar_t text[512] = {};
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, property, &type,
                                           reinterpret_cast<PBYTE>(text),
                                           sizeof text - sizeof(wchar_t), nullptr))
        return {};
    return narrow(text);
}

/// The product text as the device itself reports it, else the driver's description.
std::string product(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    wchar_t text[512] = {};
    DEVPROPTYPE type = 0;
    if (SetupDiGetDevicePropertyW(set, &dev, &kBusReportedDeviceDesc, &type,
                                  reinterpret_cast<PBYTE>(text), sizeof text - sizeof(wchar_t),
                                  nullptr, 0) &&
        type == DEVPROP_TYPE_STRING && text[0] != 0)
        return narrow(text);
    return registryText(set, dev, SPDRP_DEVICEDESC);
}

std::string portName(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return {};
    wchar_t name[256] = {};
    DWORD size = sizeof name - sizeof(wchar_t);
    DWORD type = 0;
    std::string out;
    if (RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<LPBYTE>(name), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ)
        out = narrow(name);
    RegCloseKey(key);
    return out;
}

/// The ports that have a device interface, with their USB details.
std::vector<PortInfo> devicePorts() {
    std::vector<PortInfo> out;
    HDEVINFO set = SetupDiGetClassDevsW(&kComPortInterface, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    SP_DEVINFO_DATA dev{};
    dev.cbSize = sizeof dev;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &dev); ++i) {
        PortInfo info;
        info.Name = portName(set, dev);
        if (info.Name.empty()) continue;
        const std::string id = instanceId(dev.DevInst);
        // USB serial bridges enumerate under "USB\" or under their vendor's own bus driver
        // (for example "FTDIBUS\VID_0403+PID_6001+..."): a vendor and product id marks both.
        info.IsUSB = upper(registryText(set, dev, SPDRP_ENUMERATOR_NAME)) == "USB" ||
                     upper(id).find("VID_") != std::string::npos;
        if (info.IsUSB) {
            info.VID = hexAfter(id, "VID_");
            info.PID = hexAfter(id, "PID_");
            info.SerialNumber = usbSerial(dev.DevInst);
            info.Product = product(set, dev);
        }
        out.push_back(std::move(info));
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

/// Every port name the system has given out, in the order of the device map.
common::Result<std::vector<std::string>> mappedPortNames() {
    std::vector<std::string> out;
    HKEY key = nullptr;
    const LONG rc =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return out;  // no serial port at all
    if (rc != ERROR_SUCCESS)
        return common::Error(common::ErrorKind::Io,
                             "cannot read the serial device map: error " + std::to_string(rc));
    for (DWORD i = 0;; ++i) {
        wchar_t valueName[256];
        DWORD valueNameLen = 255;
        wchar_t data[256] = {};
        DWORD dataSize = sizeof data - sizeof(wchar_t);
        DWORD type = 0;
        const LONG r = RegEnumValueW(key, i, valueName, &valueNameLen, nullptr, &type,
                                     reinterpret_cast<LPBYTE>(data), &dataSize);
        if (r == ERROR_NO_MORE_ITEMS) break;
        if (r != ERROR_SUCCESS) continue;
        if (type == REG_SZ && data[0] != 0) out.push_back(narrow(data));
    }
    RegCloseKey(key);
    return out;
}

}  // namespace

PortListing SystemPortLister::List() {
    PortListing out;
    out.Ports = devicePorts();
    auto mapped = mappedPortNames();
    if (!mapped.Ok()) {
        out.Err = mapped.Err();
        return out;
    }
    for (auto& name : *mapped) {
        const bool known = std::any_of(out.Ports.begin(), out.Ports.end(),
                                       [&](const PortInfo& p) { return p.Name == name; });
        if (known) continue;
        PortInfo info;
        info.Name = std::move(name);
        out.Ports.push_back(std::move(info));
    }
    return out;
}

}  // namespace platform
