// The shell's commands as the page calls them: arguments and results per command name.
import type { JsonObject } from "./status";

export interface RuntimeRecord extends JsonObject {
  startup_timeout_seconds?: number;
  backend_start_error?: string | null;
  output_log_path?: string | null;
  error_log_path?: string | null;
  desktop_version?: string | null;
  os?: string | null;
  media_root?: string | null;
  /**
   * Rooms whose monitor of this data root holds its room lock now, read by the shell without
   * the API; absent from older shells.
   */
  recording_rooms?: number;
}

/** The shell's answer to "does the local API answer right now". */
export interface Liveness extends JsonObject {
  alive: boolean;
  /** The shell is starting the backend it had started itself and lost. */
  restarting: boolean;
  /**
   * The backend the shell started still runs (its API comes back by itself) or is being started
   * again: a silence is waited out. False for a backend the shell found running or that has
   * ended for good; absent from older shells.
   */
  revives?: boolean;
  /**
   * Revivals the shell has begun since it started: a quick revival can fall between two
   * questions, and a changed count still tells the page that it now reads a new backend.
   * Absent from older shells.
   */
  revivals?: number;
  /** What the seller reads while the API does not answer. */
  error: string | null;
}

export interface UpdateCheck extends JsonObject {
  update_available: boolean;
  latest_version?: string;
  update_action?: string;
  ota_supported?: boolean;
}

export interface FolderPickerOptions {
  directory: true;
  multiple: false;
  title: string;
  defaultPath?: string;
}

export interface Commands {
  backend_status: { args: { known: string } | null; result: unknown };
  backend_get: { args: { path: string; params: Record<string, string> }; result: unknown };
  backend_post: { args: { path: string; payload: JsonObject }; result: unknown };
  backend_media_url: { args: { path: string }; result: string };
  backend_runtime: { args: null; result: RuntimeRecord };
  backend_alive: { args: null; result: Liveness };
  restart_backend: { args: null; result: { message?: string } & JsonObject };
  set_media_root: { args: { path: string }; result: JsonObject };
  export_startup_diagnostics: { args: null; result: { message?: string; path?: string } & JsonObject };
  check_client_update: { args: null; result: UpdateCheck };
  install_client_update: { args: null; result: unknown };
  open_client_update: { args: null; result: unknown };
  "plugin:dialog|open": { args: { options: FolderPickerOptions }; result: string | null };
}

export type CommandName = keyof Commands;
export type CommandArgs<C extends CommandName> = Commands[C]["args"];
export type CommandResult<C extends CommandName> = Commands[C]["result"];

export interface VosketraBridge {
  invoke(command: string, args: JsonObject | null): Promise<unknown>;
}

declare global {
  interface Window {
    vosketraBridge?: VosketraBridge;
  }
}
