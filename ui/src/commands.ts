// Calls of the core's commands with the argument and answer types of the command table, generated at build time
// (`morvane --describe-commands`): a renamed or retyped argument or answer fails the type check, not a call at run
// time.

import type { CommandAnswers, CommandArgs } from "@morvane/commands";
import type { Transport } from "./transport";

export type { CommandAnswers, CommandArgs };

export type CommandName = keyof CommandArgs;

// A command whose arguments are all optional may be called without an object.
type ArgsOf<N extends CommandName> = {} extends CommandArgs[N] ? [args?: CommandArgs[N]] : [args: CommandArgs[N]];

export function call<N extends CommandName>(transport: Transport, name: N, ...args: ArgsOf<N>): Promise<CommandAnswers[N]> {
  return transport.invoke(name, (args[0] ?? {}) as Record<string, unknown>) as Promise<CommandAnswers[N]>;
}
