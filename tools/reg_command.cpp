// `corvelmk reg export [KEY]` and `corvelmk reg import FILE`.
#include "tools/commands.h"

#include <fstream>
#include <sstream>

namespace cvtools {

namespace {

int regExport(CommandContext& context, const std::string& key) {
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    std::string text;
    cvreg::Status s = prefix->registry().exportText(key, text);
    if (s == cvreg::Status::InvalidName) {
        return context.fail("invalid key path \"" + key + "\" (use e.g. HKEY_LOCAL_MACHINE\\Software or HKLM\\Software)",
                            kExitWrongArguments);
    }
    if (s == cvreg::Status::NotFound) {
        return context.fail("no such key: " + key);
    }
    if (s != cvreg::Status::Ok) {
        return context.fail(std::string("cannot export: ") + cvreg::statusText(s) + " " +
                            cvreg::Registry::lastStoreError());
    }
    context.out() << text;
    context.out().flush();
    return context.out() ? kExitOk : context.fail("cannot write the output");
}

int regImport(CommandContext& context, const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in || !content) {
        return context.fail("cannot read " + file);
    }
    cvprefix::Prefix* prefix = context.prefix();
    if (!prefix) {
        return kExitFailed;
    }
    cvreg::ImportResult result = prefix->registry().importText(content.str());
    if (!result.ok()) {
        return context.fail(file + ": " + result.message + "; nothing was imported");
    }
    return kExitOk;
}

}  // namespace

void addRegCommands(CLI::App& app, CommandContext& context) {
    CLI::App* group = app.add_subcommand("reg", "Read and change the registry of the prefix");
    group->require_subcommand(1);

    CLI::App* exportCommand =
        group->add_subcommand("export", "Print the registry, or one key and its subkeys, as .reg text");
    auto key = std::make_shared<std::string>();
    exportCommand->add_option("KEY", *key, "Key to export, e.g. HKLM\\Software (default: everything)");
    exportCommand->callback([&context, key] { context.action = [&context, key] { return regExport(context, *key); }; });

    CLI::App* importCommand = group->add_subcommand("import", "Merge a .reg file into the registry");
    auto file = std::make_shared<std::string>();
    importCommand->add_option("FILE", *file, ".reg file to import")->required()->check(CLI::ExistingFile);
    importCommand->callback([&context, file] { context.action = [&context, file] { return regImport(context, *file); }; });
}

}  // namespace cvtools
