// The page's session socket: opening it, and again after a lost connection
// once the server has said that it keeps sessions; the token it keeps per
// tab; writing the output into the widget and acknowledging it; and the
// control messages it sends. It knows no Vue and no widget beyond `Widget`,
// so that the unit tests drive it with a fake socket and a fake widget.
import {
  CLOSE, type ExitMessage, type SessionMessage, type TerminalMessage, TOKEN_FORMAT, ackMessage, controlFrame,
  interruptMessage, resizeMessage, serverFrames, sessionProtocols, socketQuery,
} from './protocol.ts'

// A server started with a detach timeout keeps a shell whose connection
// ends, for a while, and hands it back to whoever presents its token: the
// page keeps the token per tab (in sessionStorage, under this key), so a
// reload or a lost connection resumes the same shell. Every claim gets a
// new token, which replaces the kept one. Other servers ignore the request
// and send no session message, and the page then never reconnects.
export const TOKEN_KEY = 'xterm-session'

export const FIRST_RETRY_MS = 500
export const LAST_RETRY_MS = 10_000
export const LOST_NOTICE = '\r\n\x1b[2m[connection lost; reconnecting…]\x1b[0m'
export const NEW_SHELL_NOTICE = '\x1b[2m[the previous shell has ended; this is a new one]\x1b[0m\r\n'
export const TAKEN_OVER_NOTICE = '\r\n\x1b[2m[this session was opened in another tab or window]\x1b[0m\r\n'

// Once the widget has processed ACK_MESSAGES messages, or ACK_CHARS
// characters, the page acknowledges the messages; the server stops reading
// the shell's output while 256 messages or 256 KiB in them are
// unacknowledged. A character is at most 3 bytes, so 256 KiB are more than
// ACK_CHARS characters and an acknowledgement always comes before the
// server waits for it.
export const ACK_MESSAGES = 64
export const ACK_CHARS = 32_768

// What the connection needs of a socket; a browser's WebSocket is one.
export type Socket = Pick<WebSocket, 'binaryType' | 'onopen' | 'onmessage' | 'onclose' | 'send'>

// What the connection needs of the terminal widget.
export interface Widget {
  write(data: string, done?: () => void): void
  reset(): void
}

// What the connection needs of its page.
export interface Page {
  // Opens the /ws socket beside the page with `query`, offering `protocols`.
  open(query: string, protocols?: string[]): Socket
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>
  setTimer(run: () => void, ms: number): void
  // The widget's size, fitted to its container.
  size(): { cols: number, rows: number }
  // Applies the terminal notice's options and fits the widget to them.
  applyTerminal(message: TerminalMessage): void
}

export interface Connection {
  // Opens the first socket; `args` are the `arg` values that every socket
  // of this page asks with.
  start(args: readonly string[]): void
  input(data: string): void
  resize(): void
  interrupt(): void
  // The program has ended: Enter starts it again.
  readonly ended: boolean
  // Starts the program again in a new session on a clean widget.
  restart(): void
}

export function exitNotice(message: ExitMessage): string {
  const how = message.signal ? `ended by ${message.signal}` : `exited with status ${message.status}`
  return `\r\n\x1b[2m[program ${how}; press Enter to start again]\x1b[0m`
}

// Sending while the socket is still connecting throws; that input is lost
// on purpose, and the exception must not surface as an uncaught error.
// After the socket has closed the browser drops sends by itself.
function sendOn(target: Socket | null, data: string | Uint8Array<ArrayBuffer>): void {
  try {
    target?.send(data)
  } catch {
    // dropped
  }
}

// Output messages that arrive while the widget still parses the previous
// write are joined into one write: a write per small message costs the
// widget far more than the bytes themselves. `ack` is told how many
// messages to acknowledge. `drop` forgets what is queued.
export function joinedWrites(widget: Widget, ack: (frames: number) => void) {
  let queued: string[] = []
  let writing = false
  let processed = 0
  let processedChars = 0
  const writeQueued = (): void => {
    writing = queued.length > 0
    if (!writing) return
    const data = queued.length === 1 ? queued[0] : queued.join('')
    const messages = queued.length
    queued = []
    widget.write(data, () => {
      processed += messages
      processedChars += data.length
      if (processed >= ACK_MESSAGES || processedChars >= ACK_CHARS) {
        ack(processed)
        processed = 0
        processedChars = 0
      }
      writeQueued()
    })
  }
  return {
    push(text: string): void {
      queued.push(text)
      if (!writing) writeQueued()
    },
    drop(): void {
      queued = []
    },
  }
}

export function createConnection(widget: Widget, page: Page): Connection {
  let socket: Socket | null = null
  let args: readonly string[] = []
  let resumable = false
  // The lost-connection notice is on the widget's last line.
  let away = false
  let retryMs = FIRST_RETRY_MS
  let ended = false

  const control = (target: Socket | null, message: string): void => sendOn(target, controlFrame(message))
  const sizeMessage = (): string => {
    const { cols, rows } = page.size()
    return resizeMessage(cols, rows)
  }

  const connect = (): void => {
    const stored = page.storage.getItem(TOKEN_KEY)
    const presented = stored !== null && TOKEN_FORMAT.test(stored)
    const own = presented
      ? page.open(socketQuery(args, false), sessionProtocols(stored))
      : page.open(socketQuery(args, true))
    own.binaryType = 'arraybuffer'
    socket = own
    // Counts, queue and decoder belong to this connection alone.
    const output = joinedWrites(widget, (frames) => control(own, ackMessage(frames)))
    const frames = serverFrames()
    let exited = false

    const startSession = (message: SessionMessage): void => {
      page.storage.setItem(TOKEN_KEY, message.token)
      resumable = true
      retryMs = FIRST_RETRY_MS
      if (message.resumed) {
        // What follows redraws the kept shell's whole screen. The reset
        // waits for earlier writes, so none of them lands on the new screen.
        widget.write('', () => widget.reset())
      } else if (presented) {
        // The notice replaces the lost-connection one, if that is showing.
        widget.write(`\r\x1b[2K${NEW_SHELL_NOTICE}`)
      }
      away = false
    }

    own.onmessage = (event: MessageEvent<string | ArrayBuffer>) => {
      const frame = frames(event.data)
      if (frame.kind === 'output') output.push(frame.text)
      // The modes message has told the frames apart; it asks nothing more.
      if (frame.kind !== 'control') return
      const message = frame.message
      if (message.type === 'terminal') {
        // The options go first, so that the size told fits the cells they give.
        page.applyTerminal(message)
        control(own, sizeMessage())
      } else if (message.type === 'session') {
        startSession(message)
      } else if (message.type === 'exit') {
        // After the output still queued; the close that follows keeps it.
        exited = true
        ended = true
        output.push(exitNotice(message))
      }
    }

    // The first message on every connection tells the shell the fitted size.
    own.onopen = () => control(own, sizeMessage())

    // A close the page did not ask for: output still queued belongs to the
    // dead connection and is dropped; a kept session is reconnected to,
    // waiting longer after each failed try. A token presented says the
    // server kept sessions, even when this connection failed before its
    // answer (the server may be busy handing the session over).
    own.onclose = (event: CloseEvent) => {
      if (exited) return
      output.drop()
      if (event.code === CLOSE.takenOver) {
        widget.write(TAKEN_OVER_NOTICE)
        return
      }
      if (!resumable && !presented) return
      if (!away) widget.write(LOST_NOTICE)
      away = true
      page.setTimer(connect, retryMs)
      retryMs = Math.min(2 * retryMs, LAST_RETRY_MS)
    }
  }

  return {
    start(asked) {
      args = asked
      connect()
    },
    input: (data) => sendOn(socket, data),
    resize: () => control(socket, sizeMessage()),
    interrupt: () => control(socket, interruptMessage()),
    get ended() {
      return ended
    },
    restart() {
      ended = false
      resumable = false
      away = false
      page.storage.removeItem(TOKEN_KEY)
      widget.reset()
      connect()
    },
  }
}
