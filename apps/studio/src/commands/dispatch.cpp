/*
 * Turns a named call from the front end into one run of its command body and one answer.
 * dispatch_command finds the row by name and starts run_handler, either at once on the calling
 * thread or inside a pool task that owns what it needs of the call. run_handler reads the
 * arguments in the row's order through read_arg, which has the payload parsed on first use and
 * converts the member by its kind. The body's result, or the first argument error in its place,
 * ends in answer_call, which uses up the responder.
 */
#include "apps/studio/src/commands/dispatch.h"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "apps/studio/src/state/app_state.h"
#include "apps/studio/src/commands/bodies.h"

namespace quenlo {
namespace {

// Names a value for the error messages: scalars with their content, such as integer `-3`, arrays
// and objects only by their sort, so a large argument is never copied into a message.
std::string unexpected_text(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        // Kept apart from the signed case: a value above 2^63-1 read as int64 would be printed as
        // a negative number.
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", format_f64(v.get<double>()));
        case Json::value_t::string: {
            std::string out = "string ";
            append_json_string(out, v.get_ref<const std::string&>());
            return out;
        }
        case Json::value_t::array:
            return "sequence";
        default:
            return "map";
    }
}

using Inner = Result<ArgValue>;

std::unexpected<Error> invalid_type(const Json& v, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", unexpected_text(v), expected));
}

Result<std::string> as_text(const Json& v) {
    if (!v.is_string()) return invalid_type(v, "a string");
    return v.get<std::string>();
}

Result<bool> as_flag(const Json& v) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    return v.get<bool>();
}

// Tells a wrong number from a wrong type. With `max` 4294967295, both -1 and 4294967296 are
// integers and give "invalid value", while 1.0 is stored as floating point and gives "invalid
// type", although it is whole.
Result<std::uint64_t> as_unsigned(const Json& v, std::string_view expected, std::uint64_t max) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return v.get<std::uint64_t>();
    if (v.is_number_integer())  // negative, or above `max`
        return fail(fmt::format("invalid value: {}, expected {}", unexpected_text(v), expected));
    return invalid_type(v, expected);
}

// One member of a record an argument holds, and the check of its value in the words above.
struct MemberCheck {
    std::string_view key;
    // Gives a verdict only; the checked value is dropped and read again by the record's own
    // reader.
    Status (*check)(const Json&);
};

Status text_member(const Json& v) {
    RETURN_IF_ERROR(as_text(v));
    return {};
}
Status flag_member(const Json& v) {
    RETURN_IF_ERROR(as_flag(v));
    return {};
}
Status u32_member(const Json& v) {
    RETURN_IF_ERROR(as_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max()));
    return {};
}

// The values of a record's members in field order, up to the first that is absent, in the
// dispatcher's words ("invalid value: integer `4294967296`, expected u32"), rather than those of
// the record's reader, which name the field. A value that is not a record, and everything past
// the first absent member, is left to the record's own reader, which the caller runs next.
Status check_members(const Json& v, std::span<const MemberCheck> members) {
    std::vector<std::string_view> keys;
    for (const MemberCheck& m : members) keys.push_back(m.key);
    auto found = record_members(v, keys);
    if (!found) return {};
    // `found` follows the order of `keys`, so entry i belongs to members[i]. For keep_all true and
    // max_items "x" the first check passes and the second ends the loop before max_mb is looked
    // at.
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (!(*found)[i]) return {};
        RETURN_IF_ERROR(members[i].check(*(*found)[i]));
    }
    return {};
}

// The order decides which of several bad values is reported, and it must stay the field order.
constexpr MemberCheck kKeepMembers[] = {
    {"keep_all", flag_member},
    {"max_items", u32_member},
    {"max_mb", u32_member},
    {"max_days", u32_member},
};
constexpr MemberCheck kPronunciationMembers[] = {
    {"word", text_member},
    {"say", text_member},
};

// A HistoryKeep in either of its forms: its values checked here, then read by the history
// store's own reader.
Result<HistoryKeep> as_history_keep(const Json& v) {
    RETURN_IF_ERROR(check_members(v, kKeepMembers));
    // Everything but an array goes to the keyed reader, even a plain number, since check_members
    // lets a value that is no record pass.
    return v.is_array() ? read_history_keep_seq(v) : read_history_keep(v);
}

// Pronunciations, element by element as the settings' reader takes them, each element's values
// checked first.
Result<std::vector<Pronunciation>> as_pronunciations(const Json& v) {
    if (!v.is_array()) return read_pronunciations(v);
    std::vector<Pronunciation> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        RETURN_IF_ERROR(check_members(e, kPronunciationMembers));
        ASSIGN_OR_RETURN(auto p, read_pronunciation(e));
        out.push_back(std::move(p));
    }
    return out;
}

// Stops at the first bad item and drops those already read. The error is the item's own, without
// its index: ["a", 3] gives "invalid type: integer `3`, expected a string".
template <class T, class Read>
Result<std::vector<T>> as_list(const Json& v, Read read) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        auto item = read(e);
        if (!item) return std::unexpected(std::move(item.error()));
        out.push_back(std::move(*item));
    }
    return out;
}

// Puts a typed result into the variant. The reader's type selects the alternative, and the bodies
// later ask for exactly that one.
template <class E>
Inner lift(Result<E> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return ArgValue(std::move(*v));
}

// An optional kind shares the reader of its required twin, because read_arg has dealt with absent
// and null values before calling this.
Inner convert(const Json& v, ArgKind kind) {
    switch (kind) {
        case ArgKind::text:
        case ArgKind::optional_text:
            return lift(as_text(v));
        case ArgKind::flag:
        case ArgKind::optional_flag:
            return lift(as_flag(v));
        case ArgKind::whole:
        case ArgKind::optional_whole:
            return lift(as_unsigned(v, "u64", std::numeric_limits<std::uint64_t>::max()));
        case ArgKind::decimal:
            if (!v.is_number()) return invalid_type(v, "f32");
            // Integers are accepted too and, like any other number, rounded to the nearest float.
            return ArgValue(v.get<float>());
        case ArgKind::texts:
            return lift(as_list<std::string>(v, as_text));
        case ArgKind::pronunciations:
            return lift(as_pronunciations(v));
        case ArgKind::history_keep:
            return lift(as_history_keep(v));
    }
    return fail("unknown argument kind");
}

bool optional_kind(ArgKind kind) {
    return kind == ArgKind::optional_text || kind == ArgKind::optional_flag ||
           kind == ArgKind::optional_whole;
}

// Reads the arguments in order, runs the body and answers; the first bad argument ends it.
void run_handler(const CommandEnv& env, const CommandInfo& info, Payload& payload,
                 shell::Responder responder) {
    CommandArgs args;
    const auto params = info.arguments();
    for (std::size_t i = 0; i < params.size(); ++i) {
        auto v = read_arg(info.name, params[i].key, payload, params[i].kind);
        if (!v) {
            answer_call(std::move(responder), info.answer,
                        fail(arg_error(params[i].key, info.name, v.error().message())),
                        env.app.translate);
            return;
        }
        args[i] = std::move(*v);
    }
    CommandAnswer result;
    // A throwing body becomes a failure, so the call still gets its answer. answer_call stays
    // outside the try: it takes the responder, and a throw from there must not lead to a second
    // answer.
    try {
        result = info.body(env, args);
    } catch (const std::exception& e) {
        result = fail(env.app.translate(e.what()));
    } catch (...) {
        result = fail(env.app.translate("unknown error"));
    }
    answer_call(std::move(responder), info.answer, std::move(result), env.app.translate);
}

}  // namespace

// The outcome, good or bad, is kept, so later arguments neither parse again nor see another error.
// Empty text counts as {}, which lets a missing argument be reported by its key. The text is only
// viewed and must live until the first call; the returned reference lives as long as the payload.
const Result<Json>& Payload::object() {
    if (parsed_) return *parsed_;
    if (text_.empty()) {
        parsed_ = Json::object();
        return *parsed_;
    }
    auto v = parse_json(text_);
    if (v && !v->is_object())
        v = fail(fmt::format("invalid type: {}, expected a map", unexpected_text(*v)));
    parsed_ = std::move(v);
    return *parsed_;
}

Result<ArgValue> read_arg(std::string_view command, std::string_view key, Payload& payload,
                          ArgKind kind) {
    if (payload.bytes())
        return fail(fmt::format(
            "command {} expected a value for key {} but the IPC call used a bytes payload", command,
            key));
    const Result<Json>& object = payload.object();
    if (!object) return fail(error_text(object.error()));
    // A member given twice counts with its last value.
    const Json* found = nullptr;
    // get_ref needs an object here; object() has already turned any other JSON value into an
    // error.
    for (const auto& [member, value] : object->get_ref<const Json::object_t&>())
        if (member == key) found = &value;
    if (!found) {
        if (optional_kind(kind)) return ArgValue();
        return fail(fmt::format("command {} missing required key {}", command, key));
    }
    // Null stands for none only with an optional kind. For a required text it goes on to convert
    // and gives "invalid type: null, expected a string", not the missing-key message.
    if (found->is_null() && optional_kind(kind)) return ArgValue();
    return convert(*found, kind);
}

std::string arg_error(std::string_view key, std::string_view command, std::string_view inner) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, inner);
}

void answer_call(shell::Responder responder, AnswerKind kind, CommandAnswer result,
                 const Translate& translate) {
    if (!result) return responder.failure(failure_record(result.error(), translate));
    // Bytes go out as they are, even when empty; only the JSON answer replaces an empty text with
    // null.
    if (kind == AnswerKind::bytes) return responder.bytes(std::move(*result));
    responder.json(result->empty() ? std::string("null") : std::move(*result));
}

bool dispatch_command(const CommandEnv& env, shell::CommandCall& call) {
    const CommandInfo* info = find_command(call.command);
    // Nothing has been moved out of `call` yet, so command_handler can still answer through its
    // responder.
    if (!info) return false;
    if (!info->task) {
        // The payload views call.args, which stays in place because the handler finishes before
        // this returns; only the responder is moved.
        Payload payload(call.args, call.has_bytes);
        run_handler(env, *info, payload, std::move(call.responder));
        return true;
    }
    if (info->arg_count == 0) {
        // Nothing of the call but its responder is needed; the rest is released at once.
        env.tasks.spawn([&env, info, responder = std::move(call.responder)]() mutable {
            Payload payload({}, false);
            run_handler(env, *info, payload, std::move(responder));
        });
        return true;
    }
    // The caller's `call` may be gone when the task runs, so the task owns it, and the payload
    // that views its text is built inside. The lambda is mutable because the responder is moved
    // out of it.
    env.tasks.spawn([&env, info, owned = std::move(call)]() mutable {
        Payload payload(owned.args, owned.has_bytes);
        run_handler(env, *info, payload, std::move(owned.responder));
    });
    return true;
}

// Holds `env` by reference, so `env` must outlive the returned handler as well as the tasks it
// starts.
shell::CommandHandler command_handler(const CommandEnv& env) {
    return [&env](shell::CommandCall call) {
        if (!dispatch_command(env, call))
            call.responder.error(shell::not_found_message(call.command));
    };
}

}  // namespace quenlo
