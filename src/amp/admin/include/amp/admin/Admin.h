#pragma once

#include <string>
#include <string_view>

namespace amp::link {
class Link;
}

namespace amp::admin {

/// Device administration: the password area, device information, mute and reset.
///
/// Threads: any request task; no state of its own.
class Admin {
public:
    explicit Admin(link::Link& link) : link_(link) {}

    std::string AmpPasswordManage(std::string_view payload);
    std::string PasswordSetWrite(std::string_view body);
    std::string PasswordGetRead(std::string_view body);
    std::string PasswordEraseWrite(std::string_view body);
    std::string AmpSmsManage(std::string_view payload);
    std::string SmsInfoRead(std::string_view body);
    std::string AmpMute(std::string_view payload);
    std::string AmpReset(std::string_view payload);

private:
    link::Link& link_;
};

}  // namespace amp::admin
