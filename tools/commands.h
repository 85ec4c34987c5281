// The command groups of `corvelmk`. Each group lives in its own file and adds its subcommands to the
// application; main registers every group.
#pragma once

#include "tools/command_context.h"

#include <CLI/CLI.hpp>

namespace cvtools {

void addPrefixCommands(CLI::App& app, CommandContext& context);  // prefix init, reboot
void addRegCommands(CLI::App& app, CommandContext& context);     // reg export, reg import
void addMachineCommands(CLI::App& app, CommandContext& context); // machine start, status, plug, unplug, stop
void addBoardCommands(CLI::App& app, CommandContext& context);   // board show
void addIoctlCommands(CLI::App& app, CommandContext& context);   // ioctl
void addCmdCommands(CLI::App& app, CommandContext& context);     // cmd read, cmd write
void addMixerCommands(CLI::App& app, CommandContext& context);   // mixer get, mixer set
void addConfigCommands(CLI::App& app, CommandContext& context);  // config show, config set
void addStreamCommands(CLI::App& app, CommandContext& context);  // stream play, stream record
void addClockCommands(CLI::App& app, CommandContext& context);   // clock show, clock watch
void addMetersCommands(CLI::App& app, CommandContext& context);  // meters
void addDeviceCommands(CLI::App& app, CommandContext& context);  // device install, remove, enable, disable
void addDesktopCommands(CLI::App& app, CommandContext& context); // desktop window open, list, answer
void addAudioDeviceCommands(CLI::App& app, CommandContext& context);  // devices, alsa config
void addStatsCommands(CLI::App& app, CommandContext& context);        // stats
void addAsioCommands(CLI::App& app, CommandContext& context);    // asio info, loopback, play

}  // namespace cvtools
