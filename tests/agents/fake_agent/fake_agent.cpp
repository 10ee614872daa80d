// A scripted stand-in for an agent: speaks one message per line on its
// standard streams, following a JSON script given as its only argument.
//
//   {"jsonrpc": true,            // replies carry "jsonrpc": "2.0"
//    "log": "/tmp/x/received",   // every line read is appended here
//    "steps": [
//      {"expect": "initialize"},            // read until a message with this method
//      {"reply": {"ok": true}},             // answer the last expected request
//      {"reply_error": {"message": "no"}},
//      {"send": {"id": "$id", ...}},        // "$id": the last expected request's id
//      {"raw": "not json"},                 // a line as it is
//      {"hex": "ff fe 41"},                 // a line of these bytes
//      {"sequence": 100, "method": "m"},    // {"method": m, "params": {"n": i}}, i = 0..99
//      {"long_line": 1048576},              // a JSON notification of about that many bytes
//      {"stderr": "text"},
//      {"stderr_hex": "ff 41"},             // an error line of these bytes
//      {"spawn": "/tmp/x/pid"},             // start `sleep 60` in the background (on /dev/null), its pid written
//      there;
//                                           // with "keep_output": true it keeps our standard output and error open,
//                                           // with "setsid": true it leaves our process group
//      {"sleep_ms": 50},
//      {"wait_file": "/tmp/x/go"},          // read nothing until this file exists
//      {"close_stdin": true},               // stop reading: our writes then fail
//      {"exit": 3}]}
//
// The script may also come from FAKE_AGENT_SCRIPT (then every argument is
// the agent's); with "args_log" the arguments are written there as a JSON
// array first.
//
// After the last step it reads until its input ends, then exits with 0.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

using Json = nlohmann::json;

namespace {

std::ofstream received_log;
Json last_id;
bool add_jsonrpc = false;
bool input_closed = false;

void write_line(const std::string& text) {
  std::string line = text + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(1, p, left);
    if (n <= 0) std::exit(0);  // nobody reads any more
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

bool read_line(std::string& line) {
  if (!std::getline(std::cin, line)) return false;
  if (received_log.is_open()) received_log << line << std::endl;
  return true;
}

Json substitute(const Json& value) {
  if (value.is_string() && value.get<std::string>() == "$id") return last_id;
  if (value.is_object() || value.is_array()) {
    Json out = value;
    for (auto& element : out) element = substitute(element);
    return out;
  }
  return value;
}

void reply(const char* member, const Json& value) {
  Json message = {{"id", last_id}, {member, value}};
  if (add_jsonrpc) message["jsonrpc"] = "2.0";
  write_line(message.dump());
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

void run_step(const Json& step) {
  if (step.contains("expect")) {
    const std::string method = step["expect"];
    std::string line;
    while (read_line(line)) {
      Json message = Json::parse(line, nullptr, false);
      if (message.is_object() && message.value("method", "") == method) {
        last_id = message.value("id", Json());
        return;
      }
    }
    std::exit(0);
  } else if (step.contains("reply")) {
    reply("result", step["reply"]);
  } else if (step.contains("reply_error")) {
    reply("error", step["reply_error"]);
  } else if (step.contains("send")) {
    write_line(substitute(step["send"]).dump());
  } else if (step.contains("raw")) {
    write_line(step["raw"].get<std::string>());
  } else if (step.contains("hex")) {
    write_line(from_hex(step["hex"]));
  } else if (step.contains("sequence")) {
    const int count = step["sequence"];
    const std::string method = step.value("method", "item/progress");
    for (int i = 0; i < count; ++i) write_line(Json{{"method", method}, {"params", {{"n", i}}}}.dump());
  } else if (step.contains("long_line")) {
    const std::size_t size = step["long_line"];
    std::string text(size, 'x');
    write_line(R"({"method":"item/big","params":{"text":")" + text + R"("}})");
  } else if (step.contains("stderr_hex")) {
    std::string line = from_hex(step["stderr_hex"]) + "\n";
    (void)::write(2, line.data(), line.size());
  } else if (step.contains("spawn")) {
    const bool keep_output = step.value("keep_output", false);
    const bool own_session = step.value("setsid", false);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // A helper the agent leaves behind: on /dev/null, or still holding our
      // output as a relaunched agent does.
      if (own_session) ::setsid();
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) {
        if (fd == 0 || !keep_output) ::dup2(null, fd);
      }
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::ofstream(step["spawn"].get<std::string>()) << pid << std::endl;
  } else if (step.contains("stderr")) {
    std::string line = step["stderr"].get<std::string>() + "\n";
    (void)::write(2, line.data(), line.size());
  } else if (step.contains("sleep_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
  } else if (step.contains("wait_file")) {
    const std::string path = step["wait_file"];
    while (::access(path.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } else if (step.contains("close_stdin")) {
    ::close(0);
    input_closed = true;
  } else if (step.contains("exit")) {
    std::exit(step["exit"].get<int>());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Started the way connect starts a real agent, the script comes from the
  // environment and the arguments are the agent's own.
  const char* from_env = std::getenv("FAKE_AGENT_SCRIPT");
  if (from_env == nullptr && argc < 2) {
    std::fprintf(stderr, "usage: fake_agent script.json\n");
    return 2;
  }
  std::ifstream file(from_env != nullptr ? from_env : argv[1]);
  Json script = Json::parse(file);
  add_jsonrpc = script.value("jsonrpc", false);
  if (script.contains("log")) received_log.open(script["log"].get<std::string>(), std::ios::app);
  if (script.contains("args_log")) {
    Json args = Json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::ofstream(script["args_log"].get<std::string>()) << args.dump() << std::endl;
  }
  for (const Json& step : script["steps"]) run_step(step);
  std::string line;
  while (read_line(line)) {
  }
  // Input closed on purpose: stay until killed, so only the writer fails.
  while (input_closed) ::pause();
  return 0;
}
