/*
 * Builds a throwaway WordPress site and runs PHP code inside it. WordPress::start goes through
 * database folder, database server, site files, configuration, database, installation, application
 * password and web server, in an order where later steps rely on earlier ones. Short programs go
 * through run, which waits for them; the two servers go through spawn, and their process ids stay
 * in the object. A failed step sets the reason and returns null, and destroying the half-built
 * object stops what was already running. php and add_user load the site from the command line, so
 * they work before the web server is up.
 */
#include "support/wordpress.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace clipwren::testing {

namespace fs = std::filesystem;

namespace {

// Runs a program to its end with its output in `log`; its exit status.
int run(const std::vector<std::string>& argv, const fs::path& log, std::string* out = nullptr) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard output goes to a file truncated on each run, so that `out` gets this run's text
    // alone. Standard error is appended to `log`, where failure() looks for the last line.
    const fs::path out_file = log.string() + ".out";
    posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<char*> args;
    // The pointers lead into the strings of argv, which outlive the spawn call. The list has to
    // end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    if (out != nullptr) {
        std::ifstream in(out_file);
        std::stringstream ss;
        ss << in.rdbuf();
        *out = ss.str();
    }
    // A program ended by a signal has no exit status and gives -1, as does one that could not be
    // started, so a caller's test for non-zero covers both.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program in its own process group, output to `log`.
pid_t spawn(const std::vector<std::string>& argv, const fs::path& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in the order they were added: descriptor 1 must already be the log when 2
    // is made a copy of it.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group whose id is the child's own pid. stop() depends on this when it
    // signals -pid.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    return rc == 0 ? pid : -1;
}

// Ends a server started by spawn together with its process group, and sets pid to -1 so that a
// second call does nothing. SIGTERM gets 300 checks 20 ms apart, about 6 seconds, before SIGKILL
// follows.
void stop(pid_t& pid) {
    // Negating -1 would address process 1, and 0 would address the caller's own group.
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(-pid, SIGKILL);
    // SIGKILL cannot be caught or ignored, so this waits without a limit and collects the exit
    // status.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one, in
// network byte order. The socket is closed before returning, so the number is a candidate and not
// a reservation.
int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int port = ntohs(a.sin_port);
    ::close(s);
    return port;
}

// Waits for `ready` while the server process runs: a loaded machine may
// take long to start it, a server that exits will never be ready.
template <class Ready>
void wait_until(Ready ready, pid_t& pid) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (!ready() && std::chrono::steady_clock::now() < limit) {
        int status = 0;
        // waitpid with WNOHANG gives 0 while the server runs and its pid once it has exited. That
        // also reaps it, so the id is cleared before stop() could signal a number the system may
        // have reused. Nothing is returned; callers test the condition again.
        if (pid <= 0 || waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

bool write_file(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// Trailing line ends are dropped first, so "note\nsecret\n" gives "secret" and not an empty line.
// Empty input gives an empty string.
std::string last_line(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
}

// What went wrong, with the last line the program logged (its folder, logs
// included, goes with the object).
std::string failure(const std::string& what, const fs::path& log) {
    std::ifstream in(log);
    std::stringstream ss;
    ss << in.rdbuf();
    return what + ": " + last_line(ss.str());
}

// Makes a single-quoted PHP literal, in which the quote and the backslash are the characters that
// need escaping: it's becomes 'it\'s'. Dollar signs stay plain text.
std::string php_quote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

bool wordpress_installed(std::string& why) {
    for (const char* p : {"/usr/share/wordpress/wp-settings.php", "/usr/sbin/mariadbd", "/usr/bin/mariadb-install-db",
                          "/usr/bin/php"}) {
        if (!fs::exists(p)) {
            why = std::string("not installed: ") + p;
            return false;
        }
    }
    return true;
}

std::unique_ptr<WordPress> WordPress::start(std::string& why) { return start(why, {}); }

std::unique_ptr<WordPress> WordPress::start(std::string& why, std::string_view extra_config) {
    if (!wordpress_installed(why)) return nullptr;
    // make_unique cannot reach the private constructor.
    std::unique_ptr<WordPress> wp(new WordPress());
    std::string tmpl = (fs::temp_directory_path() / "clipwren-wordpress-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        why = "mkdtemp failed";
        return nullptr;
    }
    // From here on an early return also removes the folder, since the destructor skips removal
    // while dir_ is empty.
    wp->dir_ = tmpl;
    const fs::path data = wp->dir_ / "db";
    const fs::path sock = wp->dir_ / "db.sock";
    const fs::path log = wp->dir_ / "setup.log";
    // A temporary folder of its own: servers started at once by parallel
    // test programs otherwise meet in /tmp and break each other's setup.
    const fs::path tmp = wp->dir_ / "tmp";
    fs::create_directories(tmp);
    if (run({"mariadb-install-db", "--no-defaults", "--datadir=" + data.string(), "--tmpdir=" + tmp.string(),
             "--auth-root-authentication-method=normal", "--skip-test-db", "--skip-name-resolve"},
            log) != 0) {
        why = failure("mariadb-install-db failed", log);
        return nullptr;
    }
    // No TCP port is opened, so database servers of parallel test programs cannot clash over one,
    // and clients come in through the socket file. The flush setting of 0 skips the log write at
    // each commit, giving up durability after a crash for speed.
    wp->db_pid_ = spawn({"mariadbd", "--no-defaults", "--datadir=" + data.string(), "--tmpdir=" + tmp.string(),
                         "--socket=" + sock.string(),
                         "--skip-networking", "--user=root", "--pid-file=" + (wp->dir_ / "db.pid").string(),
                         "--innodb-flush-log-at-trx-commit=0", "--skip-log-bin"},
                        wp->dir_ / "mariadb.log");
    wait_until([&] { return fs::exists(sock); }, wp->db_pid_);
    if (!fs::exists(sock)) {
        why = failure("mariadbd did not start", wp->dir_ / "mariadb.log");
        return nullptr;
    }

    // The site: the packaged files linked into a folder of its own, with its own configuration.
    wp->site_ = wp->dir_ / "site";
    std::error_code ec;
    fs::copy("/usr/share/wordpress", wp->site_, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) {
        // Hard links cannot cross file systems, for example when the temporary folder is a tmpfs.
        // The partial tree goes first because a plain copy reports an error on files that already
        // exist.
        ec.clear();
        fs::remove_all(wp->site_, ec);
        fs::copy("/usr/share/wordpress", wp->site_, fs::copy_options::recursive, ec);
    }
    if (ec) {
        why = "could not copy WordPress: " + ec.message();
        return nullptr;
    }
    // A packaged wp-config.php may be here as a hard link. Removing it drops just this name,
    // whereas write_file would truncate the shared file and so change the installed package. The
    // same holds for other linked files: replace them, do not write into them.
    fs::remove(wp->site_ / "wp-config.php", ec);
    fs::create_directories(wp->site_ / "wp-content" / "uploads", ec);
    // The address goes into the configuration; it is settled only once php
    // holds its port (see below), so the configuration is written per port.
    const auto write_config = [&](int port) {
    // Set together with the configuration, so that base_url() and WP_HOME name the same port after
    // a retry.
    wp->base_url_ = "http://127.0.0.1:" + std::to_string(port);
    std::string config = "<?php\n";
    config += "define('DB_NAME', 'wordpress');\ndefine('DB_USER', 'root');\ndefine('DB_PASSWORD', '');\n";
    // WordPress takes a path after "localhost:" as a socket file.
    config += "define('DB_HOST', 'localhost:" + sock.string() + "');\n";
    config += "define('DB_CHARSET', 'utf8mb4');\ndefine('DB_COLLATE', '');\n";
    config += "define('WP_HOME', '" + wp->base_url_ + "');\ndefine('WP_SITEURL', '" + wp->base_url_ + "');\n";
    // WordPress offers application passwords over plain HTTP just for a local environment; without
    // this line add_user's passwords would be of no use on this site.
    config += "define('WP_ENVIRONMENT_TYPE', 'local');\n";
    config += "define('WP_CONTENT_DIR', __DIR__ . '/wp-content');\n";
    // Page requests start no scheduled tasks or updates, and the next line makes WordPress's HTTP
    // functions refuse outside hosts, so tests do not depend on the network.
    config += "define('DISABLE_WP_CRON', true);\ndefine('AUTOMATIC_UPDATER_DISABLED', true);\n";
    config += "define('WP_HTTP_BLOCK_EXTERNAL', true);\n";
    // Inserted as raw PHP, so it must be complete statements. It comes before wp-settings.php
    // loads, in time for its defines to count, but it cannot override those above, as the first
    // define of a constant wins.
    config += std::string(extra_config);
    for (const char* k : {"AUTH_KEY", "SECURE_AUTH_KEY", "LOGGED_IN_KEY", "NONCE_KEY", "AUTH_SALT",
                          "SECURE_AUTH_SALT", "LOGGED_IN_SALT", "NONCE_SALT"}) {
        config += "define('" + std::string(k) + "', 'clipwren-test-" + std::string(k) + "');\n";
    }
    // wp-load.php defines ABSPATH before it reads this file, hence the guard.
    config += "$table_prefix = 'wp_';\nif (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');\n";
    config += "require_once ABSPATH . 'wp-settings.php';\n";
    return write_file(wp->site_ / "wp-config.php", config);
    };
    // The installer below loads this configuration, so it is needed before the final port is
    // known.
    if (!write_config(free_port())) {
        why = "could not write wp-config.php";
        return nullptr;
    }
    if (run({"mariadb", "--no-defaults", "--socket=" + sock.string(), "-uroot", "-e", "CREATE DATABASE wordpress"},
            log) != 0) {
        why = failure("could not create the database", log);
        return nullptr;
    }
    // The command line sets no HTTP_HOST, so the script supplies one. WordPress defines wp_mail
    // only if it does not exist yet, so the stub has to come before wp-load.php to keep the
    // installer from sending mail. WP_INSTALLING lets WordPress load while its tables are still
    // absent.
    const std::string install =
        "<?php\ndefine('WP_INSTALLING', true);\n$_SERVER['HTTP_HOST'] = '127.0.0.1';\n"
        "function wp_mail() { return true; }\n"
        "require " + php_quote((wp->site_ / "wp-load.php").string()) + ";\n"
        "require_once ABSPATH . 'wp-admin/includes/upgrade.php';\n"
        "wp_install('Clipwren test blog', 'admin', 'admin@example.test', false, '', 'admin-password-1');\n"
        "update_option('permalink_structure', '/%postname%/');\n";
    if (!write_file(wp->dir_ / "install.php", install) || run({"php", (wp->dir_ / "install.php").string()}, log) != 0) {
        why = failure("wp_install failed", log);
        return nullptr;
    }
    wp->app_password_ = wp->add_user("", "");
    if (wp->app_password_.empty()) {
        why = failure("no application password", log);
        return nullptr;
    }

    // The port was only free when it was picked: another test's server may
    // have taken it since, and answering there would be another site. php
    // says when it holds the port and exits when it cannot, so it is started
    // again on another port until the line that names this one appears.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int port = attempt == 0 ? std::stoi(wp->base_url_.substr(wp->base_url_.rfind(':') + 1)) : free_port();
        if (attempt > 0 && !write_config(port)) {
            why = "could not write wp-config.php";
            return nullptr;
        }
        const fs::path php_log = wp->dir_ / ("php-" + std::to_string(port) + ".log");
        // The closing bracket ends the number, so port 4012 does not match a line about 40123.
        const std::string started = "(http://127.0.0.1:" + std::to_string(port) + ") started";
        const auto holds_port = [&] {
            std::ifstream in(php_log);
            std::stringstream ss;
            ss << in.rdbuf();
            return ss.str().find(started) != std::string::npos;
        };
        wp->web_pid_ = spawn({"php", "-S", "127.0.0.1:" + std::to_string(port), "-t", wp->site_.string()}, php_log);
        wait_until(holds_port, wp->web_pid_);
        // Both halves matter: the pid is -1 if php exited, and the line may still be absent if the
        // wait ran into its time limit.
        if (wp->web_pid_ > 0 && holds_port()) break;
        stop(wp->web_pid_);
        if (attempt == 7) {
            why = failure("php -S did not start", php_log);
            return nullptr;
        }
    }
    return wp;
}

WordPress::~WordPress() {
    // The web server stops first, while the database it uses still runs. Both are down before the
    // folder they work in is removed. Setting CLIPWREN_KEEP_WORDPRESS, even to an empty value,
    // keeps the folder for a look at the logs.
    stop(web_pid_);
    stop(db_pid_);
    if (!dir_.empty() && std::getenv("CLIPWREN_KEEP_WORDPRESS") == nullptr) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string WordPress::php(std::string_view code) const {
    // One lock for all sites in this process: the script and output files have fixed names, so two
    // calls at once on a site would overwrite each other's code and results.
    static std::mutex mu;
    std::lock_guard lk(mu);
    const fs::path script = dir_ / "snippet.php";
    write_file(script, "<?php\n$_SERVER['HTTP_HOST'] = '127.0.0.1';\nfunction wp_mail() { return true; }\nrequire " +
                           php_quote((site_ / "wp-load.php").string()) + ";\n" + std::string(code) + "\n");
    std::string out;
    // The exit status is not passed on; callers judge by the output, and standard error is in
    // snippet.log.
    run({"php", script.string()}, dir_ / "snippet.log", &out);
    return out;
}

std::string WordPress::add_user(std::string_view login, std::string_view role) const {
    std::string code;
    if (login.empty()) {
        // User 1 is the administrator that wp_install created.
        code = "$id = 1;\n";
    } else {
        code = "$id = wp_insert_user(array('user_login' => " + php_quote(login) + ", 'user_pass' => 'pw-" +
               std::string(login) + "', 'user_email' => " + php_quote(std::string(login) + "@example.test") +
               ", 'role' => " + php_quote(role) + "));\n";
    }
    // The line break before the password separates it from anything printed while WordPress
    // loaded, so last_line picks out the password alone.
    code += "list($pw, $item) = WP_Application_Passwords::create_new_application_password($id, array('name' => "
            "'clipwren-' . wp_generate_password(6, false)));\necho \"\\n\", $pw, \"\\n\";\n";
    return last_line(php(code));
}

WordPress* shared_wordpress(std::string& why) {
    static std::once_flag once;
    static std::unique_ptr<WordPress> site;
    static std::string reason;
    // Concurrent first callers wait here for the same start. A failed start counts as done too:
    // later calls get null and the same reason at once, without another try. The site stays owned
    // by the static, so callers must not delete the pointer.
    std::call_once(once, [] {
        // Stopped with the other statics when the test program ends.
        site = WordPress::start(reason);
    });
    why = reason;
    return site.get();
}

}  // namespace clipwren::testing
