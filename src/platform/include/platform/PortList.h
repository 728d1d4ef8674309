#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/Error.h"

namespace platform {

/// One serial port as the system enumerates it.
struct PortInfo {
    std::string Name;
    bool IsUSB = false;
    int VID = 0;
    int PID = 0;
    std::string SerialNumber;
    std::string Product;
};

/// Enumeration result: the ports found so far, and the error that stopped the enumeration.
struct PortListing {
    std::vector<PortInfo> Ports;
    std::optional<common::Error> Err;
};

/// Where the serial transport gets its port list from; tests and the simulator replace it.
class PortLister {
public:
    virtual ~PortLister() = default;
    /// Blocks briefly while the system is asked; never throws.
    virtual PortListing List() = 0;
};

/// Enumerates the system's serial ports through libserialport, with the USB transport flag.
class SystemPortLister : public PortLister {
public:
    PortListing List() override;
};

/// A fixed list, for tests and for the simulator's entry point.
class FixedPortLister : public PortLister {
public:
    explicit FixedPortLister(PortListing listing) : listing_(std::move(listing)) {}
    PortListing List() override { return listing_; }

private:
    PortListing listing_;
};

}  // namespace platform
