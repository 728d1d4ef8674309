// The command line: ovractl's commands as a CLI11 tree, its help, and the texts of its usage
// errors.
#include <algorithm>
#include <cctype>
#include <sstream>

#include "CommandSupport.h"
#include "ovractl/Commands.h"

namespace ovractl {
namespace {

constexpr std::size_t kHelpColumn = 22;

// The command (or sub-action) of `app` named `word`, or none.
const CLI::App* findCommand(const CLI::App& app, const std::string& word) {
    const auto found =
        app.get_subcommands([&](const CLI::App* sub) { return sub->check_name(word); });
    return found.empty() ? nullptr : found.front();
}

// The command's words below the program: "preset store".
std::string pathOf(const CLI::App* app) {
    std::string path;
    for (; app != nullptr && app->get_parent() != nullptr; app = app->get_parent())
        path = app->get_name() + (path.empty() ? "" : " " + path);
    return path;
}

const CLI::App* rootOf(const CLI::App* app) {
    while (app->get_parent() != nullptr) app = app->get_parent();
    return app;
}

// A flag takes no value ("--mute"); its "=value" form is refused (see CommandTree).
bool isFlag(const CLI::Option* opt) { return opt->get_expected_max() == 0; }

std::vector<const CLI::Option*> ownOptions(const CLI::App* app) {
    return app->get_options([app](const CLI::Option* opt) {
        return opt->nonpositional() && opt != app->get_help_ptr();
    });
}

std::vector<const CLI::App*> actionsOf(const CLI::App* app) {
    return app->get_subcommands([](const CLI::App*) { return true; });
}

// The arguments as the usage line shows them: "<byte> [json]", "<level>...", or the actions of
// a command that has them, "<read|restore>".
std::string argsText(const CLI::App* app) {
    std::string text;
    const auto actions = actionsOf(app);
    if (!actions.empty()) {
        text = "<";
        for (const CLI::App* action : actions)
            text += (text.size() > 1 ? "|" : "") + action->get_name();
        return text + ">";
    }
    for (const CLI::Option* opt :
         app->get_options([](const CLI::Option* o) { return o->get_positional(); })) {
        std::string one = opt->get_name(true, false);
        const bool many = opt->get_expected_max() >= CLI::detail::expected_max_vector_size;
        one = opt->get_required() ? "<" + one + ">" : "[" + one + "]";
        text += (text.empty() ? "" : " ") + one + (many ? "..." : "");
    }
    return text;
}

std::string usageLine(const CLI::App* app) {
    if (app->get_parent() == nullptr) return "Usage: ovractl [options] <command> [args]";
    std::string line = "Usage: ovractl [options] " + pathOf(app);
    for (const CLI::Option* opt : ownOptions(app)) {
        line += " [" + opt->get_name(false, false);
        if (!isFlag(opt)) line += " " + opt->get_type_name();
        line += "]";
    }
    const std::string args = argsText(app);
    return args.empty() ? line : line + " " + args;
}

// CLI11 lays the help out; the usage line and the order of the parts are this program's.
class HelpFormatter : public CLI::Formatter {
public:
    HelpFormatter() {
        column_width(kHelpColumn);
        label("Positionals", "Arguments");
    }

    std::string make_usage(const CLI::App* app, std::string) const override {
        return usageLine(app) + "\n";
    }

    std::string make_subcommand(const CLI::App* sub) const override {
        std::ostringstream out;
        const std::string args = argsText(sub);
        CLI::detail::format_help(out, sub->get_name() + (args.empty() ? "" : " " + args),
                                 sub->get_description(), kHelpColumn);
        return out.str();
    }

    std::string make_help(const CLI::App* app, std::string name,
                          CLI::AppFormatMode mode) const override {
        const CLI::App* root = rootOf(app);
        std::string text = make_usage(app, name) + "\n";
        if (app == root) {
            text += app->get_description() + "\n";
            text += make_subcommands(app, mode);
        } else {
            std::string about =
                app->get_footer().empty() ? app->get_description() + "." : app->get_footer();
            if (!about.empty()) about[0] = static_cast<char>(std::toupper(about[0]));
            text += about + "\n";
            text += make_positionals(app);
            if (const auto own = ownOptions(app); !own.empty())
                text += make_group("Options of " + pathOf(app), false, own);
            text += make_subcommands(app, mode);
        }
        text += make_group("Options", false, root->get_options([](const CLI::Option* opt) {
            return opt->nonpositional();
        }));
        if (app == root) text += "\n" + root->get_footer() + "\n";
        return text;
    }
};

// CLI11's texts begin with the option's name: "--timeout: 1 required TEXT missing",
// "help was given a disallowed flag override". The two that users meet are said in this
// program's words; a value a check refused is said in the check's words.
Error fromCli(const CLI::ParseError& e) {
    const std::string_view text = e.what();
    std::string name(text.substr(0, text.find_first_of(": ")));
    if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr && text.find(": ") != text.npos)
        return usage(std::string(text.substr(text.find(": ") + 2)));
    // The flag texts carry the name without its dashes.
    if (!name.starts_with('-')) name.insert(0, name.size() == 1 ? "-" : "--");
    if (text.ends_with(" was given a disallowed flag override"))
        return usage("option " + name + " takes no value");
    if (text.find(" required ") != std::string_view::npos && text.ends_with(" missing"))
        return usage("option " + name + " needs a value");
    return usage(std::string(text));
}

bool declares(const CLI::App* app, std::string_view option) {
    for (const CLI::Option* opt : ownOptions(app)) {
        if (opt->check_name(std::string(option))) return true;
    }
    return false;
}

bool anyDeclares(const CLI::App* app, std::string_view option) {
    if (declares(app, option)) return true;
    const auto actions = actionsOf(app);
    return std::any_of(actions.begin(), actions.end(),
                       [&](const CLI::App* sub) { return anyDeclares(sub, option); });
}

// An option given where its command did not take it: after a command that has no such option,
// before the command that has it, or one that no command has.
Error misplaced(std::string_view option, const CLI::App* leaf) {
    const std::string name(option);
    const CLI::App* root = rootOf(leaf);
    for (const CLI::App* app = leaf; app != root; app = app->get_parent()) {
        if (declares(app, option))
            return usage("option " + name + " of " + pathOf(app) + " goes after the command");
    }
    if (leaf != root && anyDeclares(root, option))
        return usage(pathOf(leaf) + " takes no option " + name);
    return usage("unknown option " + name);
}

std::string actionList(const CLI::App* app) {
    const auto actions = actionsOf(app);
    std::string text;
    for (std::size_t i = 0; i < actions.size(); ++i) {
        if (i > 0) text += i + 1 == actions.size() ? " or " : ", ";
        text += actions[i]->get_name();
    }
    return text;
}

// The command line as CLI11 left it: the commands it named, from the program down.
struct Parsed {
    std::vector<const CLI::App*> path;
    bool help = false;
    std::vector<std::string> stray;  // words no command took: an unknown command and its words

    const CLI::App* Leaf(const CLI::App& root) const { return path.empty() ? &root : path.back(); }
};

// What CLI11 refused: a missing argument or action, or its own text (see fromCli).
struct Refusal {
    bool missing = false;
    Error text;
};

// Why a parse failed, in this program's words, once the line's words are all placed.
Error explain(const Refusal& refusal, const Parsed& parsed, const CLI::App& root,
              const std::vector<std::string>& words) {
    const CLI::App* leaf = parsed.Leaf(root);
    if (refusal.missing && leaf != &root) {
        if (!actionsOf(leaf).empty()) {
            if (!words.empty())
                return usage(pathOf(leaf) + ": the action is " + actionList(leaf) + ", not \"" +
                             words.front() + "\"");
            return usage(pathOf(leaf) + " needs an argument: " + argsText(leaf));
        }
        std::size_t needed = 0;
        for (const CLI::Option* opt : leaf->get_options(
                 [](const CLI::Option* o) { return o->get_positional() && o->get_required(); }))
            needed += static_cast<std::size_t>(std::max(opt->get_expected_min(), 1));
        return usage(pathOf(leaf) + " needs " +
                     (needed == 1 ? "an argument" : std::to_string(needed) + " arguments") + ": " +
                     argsText(leaf));
    }
    return refusal.text;
}

// Takes the line apart with the tree; on success the chosen command's action is in the tree.
common::Result<Parsed> parse(CommandTree& tree, std::span<const std::string> args) {
    CLI::App& root = tree.Root();
    std::vector<std::string> line(args.begin(), args.end());
    // CLI11 reads "--name=" as "--name" and would take the next word as its value.
    for (const std::string& arg : line) {
        if (arg == "--") break;
        if (arg.starts_with("--") && arg.ends_with('=') && arg.find('=') == arg.size() - 1)
            return usage("option " + arg.substr(0, arg.size() - 1) + " needs a value");
    }
    // "--" before the command ("-- name --odd"): the words after it that name the command (and
    // its action) go before it, the rest stay arguments. CLI11 takes a "--" only after a command
    // that has arguments to fill.
    const auto mark = std::find(line.begin(), line.end(), "--");
    if (mark != line.end() && std::none_of(line.begin(), mark, [&](const std::string& word) {
            return findCommand(root, word) != nullptr;
        })) {
        auto end = mark + 1;
        for (const CLI::App* app = &root; end != line.end();) {
            app = findCommand(*app, *end);
            if (app == nullptr) break;
            ++end;
        }
        std::rotate(mark, mark + 1, end);
    }

    Parsed parsed;
    std::optional<Refusal> failure;
    try {
        std::reverse(line.begin(), line.end());  // CLI11 takes its words last first
        root.parse(line);
    } catch (const CLI::CallForHelp&) {
        parsed.help = true;
    } catch (const CLI::ParseError& e) {
        failure = Refusal{dynamic_cast<const CLI::RequiredError*>(&e) != nullptr, fromCli(e)};
    }
    for (const CLI::App* app = &root;;) {
        const auto chosen = app->get_subcommands();
        if (chosen.empty()) break;
        app = chosen.front();
        parsed.path.push_back(app);
    }

    // What CLI11 could not place: unknown or misplaced options, and words no command took.
    std::vector<std::string> words;
    for (const std::string& extra : root.remaining(true)) {
        if (extra == "--") continue;
        if (extra.size() > 1 && extra[0] == '-' && !ReadNumber<double>(extra))
            return misplaced(extra.substr(0, extra.find('=')), parsed.Leaf(root));
        words.push_back(extra);
    }
    if (failure) return explain(*failure, parsed, root, words);
    if (!words.empty()) {
        if (!parsed.path.empty()) {
            const CLI::App* leaf = parsed.path.back();
            const std::string expected = argsText(leaf);
            return usage("too many arguments for " + pathOf(leaf) +
                         (expected.empty() ? " (it takes none)" : ": " + expected));
        }
        parsed.stray = std::move(words);
    }
    return parsed;
}

// The help of one command (or the overview for the root), as CLI11 lays it out.
std::string helpOf(const CLI::App* app) {
    return app->get_formatter()->make_help(app, "ovractl", CLI::AppFormatMode::Normal);
}

int usageError(std::ostream& err, const std::string& text, const CLI::App* leaf) {
    err << "ovractl: " << text << "\n";
    if (leaf != nullptr && leaf->get_parent() != nullptr)
        err << usageLine(leaf) << "\nRun 'ovractl " << pathOf(leaf) << " --help' for details.\n";
    else
        err << "Run 'ovractl --help' for the commands.\n";
    return 2;
}

void listPaths(const CLI::App* app, std::vector<std::string>& paths) {
    for (const CLI::App* sub : actionsOf(app)) {
        paths.push_back(pathOf(sub));
        listPaths(sub, paths);
    }
}

}  // namespace

CommandTree::CommandTree(Options& options)
    : root_(std::make_unique<CLI::App>(
          "Talks to the ovra service: calls its gRPC API (ovra.Greeter) and follows its\n"
          "device log.",
          "ovractl")) {
    CLI::App& root = *root_;
    root.formatter(std::make_shared<HelpFormatter>());
    // Every command inherits these: a flag takes no "=value", an option given twice keeps the
    // last value, unknown words are named by this program (see parse()).
    root.option_defaults()->disable_flag_override()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
    root.set_help_flag("-h,--help", "show help");
    root.allow_extras();
    // Once a command is named, every later word is its argument, even one naming a command.
    root.require_subcommand(0, 1);
    root.footer(
        "'ovractl <command> --help' describes one command and its own options.\n"
        "Exit status: 0 success, 1 failure, 2 usage error.");
    AddParsed(
        &root, "--target", options.target,
        [](std::string_view text) -> common::Result<std::string> {
            auto split = SplitHostPort(text);
            if (!split.Ok()) return usage("bad --target: " + split.Err().Text());
            return std::string(text);
        },
        "host:port")
        ->description("address of the service's gRPC API (default 127.0.0.1:5001)");
    AddParsed(
        &root, "--timeout", options.timeout,
        [](std::string_view text) { return ParseSeconds("--timeout", text); }, "S")
        ->description("deadline of each call and connection in seconds (default 10)");

    AddLinkCommands(*this);
    // Tuning: parameter transfer, gains, mixer, presets, clip status, log level.
    AddTuningCommands(*this);
    // Live tuning: biquads, mixer, limiter, delay.
    AddLiveCommands(*this);
    // Administration.
    AddAdminCommands(*this);
    // Presets and scenes.
    AddPresetCommands(*this);
    // Session and help close the overview.
    AddGeneralCommands(*this);
}

CLI::App* CommandTree::Add(CLI::App& parent, std::string name, std::string summary,
                           std::string details) {
    CLI::App* command = parent.add_subcommand(std::move(name), std::move(summary));
    command->group(parent.get_parent() == nullptr ? "Commands" : "Actions");
    command->allow_extras();  // named by this program, see parse()
    command->fallthrough();   // the global options also after the command
    command->footer(std::move(details));
    return command;
}

void CommandTree::OnRun(CLI::App* command, Action action) {
    command->callback([this, action = std::move(action)] { chosen_ = action; });
}

common::Result<Invocation> ParseArgs(std::span<const std::string> args) {
    Invocation inv;
    CommandTree tree(inv.options);
    auto parsed = parse(tree, args);
    if (!parsed.Ok()) return parsed.Err();
    inv.options.help = parsed->help;
    if (!parsed->stray.empty()) {
        inv.command = parsed->stray.front();
        inv.args.assign(parsed->stray.begin() + 1, parsed->stray.end());
        return inv;
    }
    if (parsed->path.empty()) return inv;
    inv.command = pathOf(parsed->path.back());
    // The options of the command and of its action ("password --addr 4 get"), the arguments
    // of the action.
    for (const CLI::App* app : parsed->path) {
        for (const CLI::Option* opt : app->get_options({})) {
            if (opt->count() == 0 || opt == app->get_help_ptr()) continue;
            if (opt->get_positional()) {
                inv.args.insert(inv.args.end(), opt->results().begin(), opt->results().end());
            } else {
                inv.values[opt->get_name(false, false)] =
                    isFlag(opt) ? std::string() : opt->results().back();
            }
        }
    }
    return inv;
}

Status RunLine(Context& ctx, std::span<const std::string> args) {
    Options ignored;  // the line runs with the context's own options
    CommandTree tree(ignored);
    auto parsed = parse(tree, args);
    if (!parsed.Ok()) return parsed.Err();
    if (!tree.Chosen()) return usage("no command in \"" + (args.empty() ? "" : args[0]) + "\"");
    return tree.Chosen()(ctx);
}

std::vector<std::string> CommandPaths() {
    Options ignored;
    CommandTree tree(ignored);
    std::vector<std::string> paths;
    listPaths(&tree.Root(), paths);
    return paths;
}

/// The help of the command named by `path` ("preset store"), or the overview when it is empty.
common::Result<std::string> HelpText(const CLI::App& root, std::span<const std::string> path) {
    const CLI::App* app = &root;
    for (const std::string& word : path) {
        const CLI::App* sub = findCommand(*app, word);
        if (sub == nullptr) {
            std::string typed;
            for (const std::string& w : path) typed += (typed.empty() ? "" : " ") + w;
            return usage("unknown command \"" + typed + "\"");
        }
        app = sub;
    }
    return helpOf(app);
}

int Run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        std::stop_token stop, bool outIsTerminal) {
    Options options;
    CommandTree tree(options);
    auto parsed = parse(tree, args);
    if (!parsed.Ok()) {
        if (!parsed.Err().Is(ErrorKind::InvalidArgument)) {
            err << "ovractl: " << parsed.Err().Text() << "\n";
            return 1;
        }
        // The usage of the command the line names, as far as it got.
        const CLI::App* named = &tree.Root();
        for (const CLI::App* app = named;;) {
            const auto chosen = app->get_subcommands();
            if (chosen.empty()) break;
            named = app = chosen.front();
        }
        return usageError(err, parsed.Err().Text(), named);
    }
    if (!parsed->stray.empty())
        return usageError(err, "unknown command \"" + parsed->stray.front() + "\"", nullptr);
    if (parsed->help) {
        out << helpOf(parsed->Leaf(tree.Root()));
        return 0;
    }
    if (!tree.Chosen()) return usageError(err, "no command given", nullptr);
    Context ctx(options, out, err, std::move(stop), outIsTerminal);
    const Status st = tree.Chosen()(ctx);
    out << std::flush;
    if (st.Ok()) return 0;
    if (st.Err().Is(ErrorKind::InvalidArgument))
        return usageError(err, st.Err().Text(), parsed->Leaf(tree.Root()));
    err << "ovractl: " << st.Err().Text() << "\n";
    return 1;
}

}  // namespace ovractl
