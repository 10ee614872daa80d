// A shell for tests of page code: commands are answered by handlers the test
// installs, events are emitted by the test, and every call is recorded.

import {
  EventRegistry,
  errorText,
  isValidEventName,
  type EventHandler,
  type InvokeArgs,
  type Shell,
  type UnlistenFn,
} from "./shell";

export type FakeHandler = (args: unknown) => unknown | Promise<unknown>;

export interface RecordedCall {
  cmd: string;
  args: unknown;
}

export class FakeShell implements Shell {
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, FakeHandler>();
  private readonly events = new EventRegistry();

  /**
   * Answers `cmd` with `handler`'s value. A handler that throws rejects the
   * call the way the native side does: with an Error carrying the text.
   */
  handle(cmd: string, handler: FakeHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  async invoke<T = unknown>(cmd: string, args: InvokeArgs = {}): Promise<T> {
    this.calls.push({ cmd, args });
    const handler = this.handlers.get(cmd);
    // The same text the native side gives for a name it does not know.
    if (!handler) throw new Error(`Command ${cmd} not found`);
    try {
      return (await handler(args)) as T;
    } catch (error) {
      throw new Error(errorText(error), { cause: error });
    }
  }

  async listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
    if (!isValidEventName(event)) throw new Error(`invalid event name ${JSON.stringify(event)}`);
    return this.events.add(event, handler as EventHandler);
  }

  /** Delivers an event the way the native side does: through JSON text. */
  emit(event: string, payload: unknown): void {
    this.events.dispatch(event, JSON.parse(JSON.stringify(payload ?? null)));
  }

  listenerCount(event: string): number {
    return this.events.count(event);
  }

  callsOf(cmd: string): unknown[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }
}
