/*
 * Opens ports through libserialport as 8N1 without flow control, and lists the ports of the
 * system. The library does only set-up and release; the bytes go through an FdPort on the
 * library's descriptor. The sp_port must therefore live as long as that FdPort, whose release
 * function closes and frees it.
 */
#include <libserialport.h>
#include <sys/file.h>

#include <cerrno>
#include <map>

#include "FdPort.h"
#include "platform/PortList.h"
#include "platform/SerialPort.h"

namespace platform {

namespace {

/// The errno behind a failed libserialport call (ENOENT when it gave none).
int lastErrno(sp_return rc) {
    // The library's error code has a meaning only after SP_ERR_FAIL. OpenError turns the EINVAL
    // below into kInvalidPort and ENOENT into kPortNotFound.
    if (rc == SP_ERR_FAIL && sp_last_error_code() != 0) return sp_last_error_code();
    return rc == SP_ERR_ARG ? EINVAL : ENOENT;
}

}  // namespace

common::Result<std::unique_ptr<SerialPort>> OpenLibSerialPort(const std::string& name, int baud) {
    sp_port* port = nullptr;
    if (sp_return rc = sp_get_port_by_name(name.c_str(), &port); rc != SP_OK)
        return OpenError(lastErrno(rc));
    if (sp_return rc = sp_open(port, SP_MODE_READ_WRITE); rc != SP_OK) {
        // Taken before sp_free_port, which could change the error state.
        int err = lastErrno(rc);
        sp_free_port(port);
        return OpenError(err);
    }
    int fd = -1;
    // The chain stops at the first failure, so fd is used only when every setting was accepted.
    bool ok = sp_set_baudrate(port, baud) == SP_OK && sp_set_bits(port, 8) == SP_OK &&
              sp_set_parity(port, SP_PARITY_NONE) == SP_OK && sp_set_stopbits(port, 1) == SP_OK &&
              sp_set_flowcontrol(port, SP_FLOWCONTROL_NONE) == SP_OK &&
              sp_get_port_handle(port, &fd) == SP_OK;
    if (!ok) {
        sp_close(port);
        sp_free_port(port);
        return OpenError(EINVAL);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        sp_close(port);
        sp_free_port(port);
        return OpenError(EBUSY);
    }
    return std::unique_ptr<SerialPort>(std::make_unique<FdPort>(name, fd, [port](int f) {
        ::flock(f, LOCK_UN);
        // Maps the library's result to the 0 or -1 that FdPort::Close expects; the port is freed
        // even when closing fails.
        int rc = sp_close(port) == SP_OK ? 0 : -1;
        sp_free_port(port);
        return rc;
    }));
}

PortListing SystemPortLister::List() {
    PortListing out;
    sp_port** list = nullptr;
    if (sp_return rc = sp_list_ports(&list); rc != SP_OK) {
        char* msg = sp_last_error_message();
        out.Err = common::Error(common::ErrorKind::Io, msg ? msg : "enumeration failed");
        if (msg) sp_free_error_message(msg);
        return out;
    }
    // The array ends with a null pointer.
    for (sp_port** p = list; *p != nullptr; ++p) {
        PortInfo info;
        info.Name = sp_get_port_name(*p);
        info.IsUSB = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
        if (info.IsUSB) {
            sp_get_port_usb_vid_pid(*p, &info.VID, &info.PID);
            // The library gives null for a missing string, and the field then keeps its initial
            // value.
            if (const char* s = sp_get_port_usb_serial(*p)) info.SerialNumber = s;
            if (const char* s = sp_get_port_usb_product(*p)) info.Product = s;
        }
        out.Ports.push_back(std::move(info));
    }
    sp_free_port_list(list);
    return out;
}

}  // namespace platform
