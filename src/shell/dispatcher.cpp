/*
 * Routes a named call to the body bound to it and hands the outcome to the reply. The constructor
 * makes an entry for each table command, the bind methods fill in bodies, and invoke runs a
 * synchronous body at once on the calling thread or an asynchronous one in a task on the runtime.
 * Bind before calls arrive: entries_ has no lock, and a command without a body yields an error.
 */
#include "shell/dispatcher.hpp"

#include <cassert>
#include <exception>

namespace quellmar::shell {

std::string command_not_found(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Dispatcher::Dispatcher(core::Runtime& runtime) : runtime_(runtime) {
  for (const CommandSpec& spec : command_table()) {
    Entry entry;
    // Entries keep pointers into the table, so its storage must outlive the dispatcher.
    entry.spec = &spec;
    entries_.emplace(std::string(spec.name), std::move(entry));
  }
}

// The kind must match the spec, because invoke looks only for a body of that kind. Binding again
// replaces the earlier body.
void Dispatcher::bind_sync(std::string_view name, SyncBody body) {
  auto it = entries_.find(name);
  assert(it != entries_.end() && it->second.spec->sync);
  it->second.sync = std::move(body);
}

void Dispatcher::bind_async(std::string_view name, AsyncBody body) {
  auto it = entries_.find(name);
  assert(it != entries_.end() && !it->second.spec->sync);
  it->second.async = std::move(body);
}

void Dispatcher::bind_async_text(std::string_view name, AsyncTextBody body) {
  auto it = entries_.find(name);
  assert(it != entries_.end() && !it->second.spec->sync);
  it->second.async_text = std::move(body);
}

bool Dispatcher::invoke(std::string_view name, Json args, Reply reply, bool bytes_payload, ArgumentRefusals refused) {
  auto it = entries_.find(name);
  // The reply is dropped uncalled here; the caller has to answer on false.
  if (it == entries_.end()) return false;
  const Entry& entry = it->second;
  const CommandSpec& spec = *entry.spec;

  if (spec.sync) {
    // Synchronous: runs here, on the thread that delivered the call.
    CommandArgs call(spec.name, std::move(args), bytes_payload, std::move(refused));
    Result<OrderedJson> result = Error{""};
    if (!entry.sync) {
      result = Error{not_yet_available(spec.name)};
    } else {
      try {
        result = entry.sync(call);
      } catch (const std::exception& e) {
        result = Error{e.what()};
      }
    }
    // Replying outside the try keeps an exception thrown by reply itself from being answered a
    // second time.
    if (spec.answers) {
      if (result) {
        reply(true, json::to_text(result.value()));
      } else {
        reply(false, result.error());
      }
    }
    return true;
  }

  // Asynchronous: the task reads the arguments, runs the body and answers.
  AsyncBody body = entry.async;
  AsyncTextBody text_body = entry.async_text;
  // The task owns copies of the bodies, so it never reads entries_ from a worker thread. spec may
  // be captured by reference because it names a table element, not a local.
  runtime_.spawn([body = std::move(body), text_body = std::move(text_body), reply = std::move(reply),
                  call = CommandArgs(spec.name, std::move(args), bytes_payload, std::move(refused)),
                  &spec]() mutable -> awaitable<void> {
    bool ok = false;
    std::string payload;
    try {
      if (text_body) {
        Result<std::string> text = co_await text_body(std::move(call));
        ok = text.ok();
        payload = ok ? std::move(text).value() : text.error();
      } else if (body) {
        Result<OrderedJson> value = co_await body(std::move(call));
        ok = value.ok();
        payload = ok ? json::to_text(value.value()) : value.error();
      } else {
        payload = not_yet_available(spec.name);
      }
    } catch (const std::exception& e) {
      ok = false;
      payload = e.what();
    }
    if (spec.answers) reply(ok, std::move(payload));
  });
  return true;
}

std::vector<std::string_view> Dispatcher::unbound() const {
  std::vector<std::string_view> names;
  for (const CommandSpec& spec : command_table()) {
    // The lookup cannot miss: the constructor made an entry for each name in the table.
    const Entry& entry = entries_.find(spec.name)->second;
    if (!entry.sync && !entry.async && !entry.async_text) names.push_back(spec.name);
  }
  return names;
}

std::string not_yet_available(std::string_view name) { return "命令 " + std::string(name) + " 尚未可用"; }

}  // namespace quellmar::shell
