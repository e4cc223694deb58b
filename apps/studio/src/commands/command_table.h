// The 69 commands of the front end, one row each: the name with its arguments (keys and kinds, in
// the order they are read), where it runs, how its result travels and the body that does it; and
// the match of a name against them.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "apps/studio/src/state/command_answer.h"

namespace quenlo {

struct CommandEnv;
struct CommandArgs;

// The argument kinds and the JSON each accepts.
enum class ArgKind : std::uint8_t {
    text,            // a string
    optional_text,   // a string; absent or null: none
    flag,            // true or false
    optional_flag,   // true or false; absent or null: none
    whole,           // an integer 0..2^64-1
    optional_whole,  // the same; absent or null: none
    decimal,         // any number, kept as f32
    texts,           // an array of strings
    pronunciations,  // an array of {word, say}
    history_keep,    // {keep_all, max_items, max_mb, max_days}
};

// How a command's successful result travels.
enum class AnswerKind : std::uint8_t { json, bytes };

struct CommandArg {
    std::string_view key;
    ArgKind kind;
};

// What a command does once its arguments are read: they arrive in the row's order.
using CommandBody = CommandAnswer (*)(const CommandEnv& env, CommandArgs& args);

// One row of the command table.
struct CommandInfo {
    std::string_view name;
    std::array<CommandArg, 4> args;
    std::uint8_t arg_count;
    bool task;  // runs on the command pool, else to its end on the calling thread
    AnswerKind answer;
    CommandBody body;
    std::span<const CommandArg> arguments() const { return {args.data(), arg_count}; }
};

// The 69 commands.
std::span<const CommandInfo> command_table();

// The table row named exactly `name` (byte for byte, no trimming), or null. Allocates nothing.
const CommandInfo* find_command(std::string_view name);

}  // namespace quenlo
