#pragma once
// A real WordPress on 127.0.0.1 for the publishing tests and benchmarks:
// Debian's wordpress over its own MariaDB server (a socket, no network) and
// PHP's built-in web server, all in a fresh temporary folder that goes with
// the object. An administrator "admin" has one application password.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace clipwren::testing {

class WordPress {
public:
    // Starts everything; none (with `why` set) when a part is missing or fails.
    static std::unique_ptr<WordPress> start(std::string& why);
    // The same with more lines for wp-config.php (such as a hardening define).
    static std::unique_ptr<WordPress> start(std::string& why, std::string_view extra_config);
    ~WordPress();
    WordPress(const WordPress&) = delete;
    WordPress& operator=(const WordPress&) = delete;

    const std::string& base_url() const { return base_url_; }
    std::string username() const { return "admin"; }
    const std::string& app_password() const { return app_password_; }
    // The uploads folder of the site.
    std::filesystem::path uploads() const { return site_ / "wp-content" / "uploads"; }

    // Runs PHP code inside the site (WordPress loaded); its standard output.
    std::string php(std::string_view code) const;
    // A new user of that role with its own application password.
    std::string add_user(std::string_view login, std::string_view role) const;

private:
    WordPress() = default;

    std::filesystem::path dir_;
    std::filesystem::path site_;
    std::string base_url_;
    std::string app_password_;
    pid_t db_pid_ = -1;
    pid_t web_pid_ = -1;
};

// Whether Debian's wordpress, mariadb-server and php are here (else `why` says what is missing).
bool wordpress_installed(std::string& why);

// One site for the whole test program, started on first use; none when it
// cannot run here (the reason in `why`).
WordPress* shared_wordpress(std::string& why);

}  // namespace clipwren::testing
