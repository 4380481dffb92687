// What the keys do: everything the widget produces (keys, paste, query
// answers) is input; Ctrl+C interrupts; once the program has ended only
// Enter counts, and starts it again; and while the page asks before it
// passes its arguments on, only the answer counts.

// With --url-args the server hands the page's `arg` values to its program,
// and a program's options may run code (python3 -c, vim -c). A page that
// another site opened, by a link or in a frame, must not run them unasked:
// the server marks such a document with the program's command line, as the
// page cannot see how it was asked for, and a framed page asks too. It then
// shows what would run and waits: Enter runs it, Esc or Ctrl+C starts the
// program without the page's arguments. Keys in its first half second do
// nothing, so that a key meant for the page before cannot answer.
export const ASKING_META = 'meta[name="xterm-url-args"]'
export const ASKING_ARMED_MS = 500

// The program's command line when the page must ask, else null: `marked`
// when the document has the mark, `content` the mark's content, `framed`
// when the page is in a frame.
export function askingCommand(marked: boolean, content: string | null, framed: boolean): string[] | null {
  let program: unknown = null
  try {
    program = JSON.parse(content ?? 'null')
  } catch {
    // a marked page asks all the same
  }
  const named = Array.isArray(program) && program.every((word) => typeof word === 'string')
  if (named) return program as string[]
  return marked || framed ? ['the program'] : null
}

// One word of a command line as a shell would take it back, with every
// character that could move the cursor, recolour the screen or reorder
// text shown as an escape instead.
export function shownWord(word: string): string {
  const visible = word.replace(/[\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2066-\u2069]/g,
    (c) => `\\u{${c.codePointAt(0)!.toString(16)}}`)
  if (/^[A-Za-z0-9_@%+=:,./-]+$/.test(visible)) return visible
  return `'${visible.replaceAll("'", "'\\''")}'`
}

export function askingNotice(program: string[], args: string[]): string {
  const line = [...program, ...args].map(shownWord).join(' ')
  return '\x1b[1m[the address of this page asks to run:]\x1b[0m\r\n' +
    `  ${line}\r\n` +
    '\x1b[2m[press Enter to run it, or Esc to start the program without these arguments]\x1b[0m\r\n'
}

// What the keys act on: the session (a Connection is one) and the widget.
export interface KeyTarget {
  readonly ended: boolean
  input(data: string): void
  interrupt(): void
  restart(): void
}

export interface KeyWidget {
  write(data: string): void
  focus(): void
  clear(): void
}

export type KeyEvent = Pick<KeyboardEvent, 'type' | 'key' | 'ctrlKey' | 'altKey'>

export function pageKeys(widget: KeyWidget, target: KeyTarget, readonly: () => boolean,
  now: () => number = () => performance.now()) {
  // While the page asks before it passes its arguments on: what a key does.
  let answer: ((run: boolean) => void) | null = null
  return {
    // Shows what would run and resolves once answered: true to run it with
    // the arguments.
    ask(program: string[], args: string[]): Promise<boolean> {
      return new Promise((answered) => {
        widget.write(askingNotice(program, args))
        widget.focus()
        const shown = now()
        answer = (run) => {
          if (now() - shown < ASKING_ARMED_MS) return
          answer = null
          widget.write(run ? '\r\n' : '\x1b[2m[started without the arguments]\x1b[0m\r\n')
          answered(run)
        }
      })
    },

    // Once the program has ended, only Enter counts, and starts it again in
    // a new session on a clean widget.
    onData(data: string): void {
      if (answer) {
        if (data === '\r' || data === '\x1b') answer(data === '\r')
      } else if (!target.ended) {
        target.input(data)
      } else if (data === '\r') {
        target.restart()
      }
    },

    // Ctrl+C is the interrupt message, not 0x03 typed: the server signals
    // the terminal's foreground job, or, when a program has the terminal in
    // raw mode (ssh, tmux, an editor), types the interrupt key for it; the
    // key-up (and key-press) of the same chord must not interrupt again,
    // so only key-down sends. Ctrl+Alt+L clears the widget locally. False
    // keeps the key from the widget.
    onKey(event: KeyEvent): boolean {
      if (event.ctrlKey && event.key === 'c') {
        if (event.type === 'keydown' && answer) {
          answer(false)
        } else if (event.type === 'keydown' && !readonly()) {
          target.interrupt()
        }
        return false
      }
      if (event.ctrlKey && event.altKey && event.key === 'l') {
        widget.clear()
        return false
      }
      return true
    },
  }
}
