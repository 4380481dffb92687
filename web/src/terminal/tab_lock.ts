// A duplicated tab starts with a copy of its original's sessionStorage,
// token included. Each tab holds a lock named after an id of its own for as
// long as it lives, so a copy finds its name taken and starts a shell of its
// own instead of taking its original's; a reload waits for the page before
// it to let go. Browsers offer locks only to secure contexts (https, or a
// loopback address); elsewhere a copy takes the session over, and its
// original says so.
import { TOKEN_KEY } from './connection.ts'

export const TAB_KEY = 'xterm-tab'
export const TAB_WAIT_MS = 1_000

// What the tab's lock needs of the browser: its locks (absent outside a
// secure context), the tab's storage and a source of new ids.
export interface Tab {
  locks: Pick<LockManager, 'request'> | undefined
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>
  newId(): string
}

// Resolves true once the lock `name` is held, until the page goes; false
// when another page held it for TAB_WAIT_MS.
export function holdLock(locks: Pick<LockManager, 'request'>, name: string): Promise<boolean> {
  return new Promise((held) => {
    locks.request(name, { signal: AbortSignal.timeout(TAB_WAIT_MS) }, () => {
      held(true)
      return new Promise(() => {})  // until the page goes
    }).catch(() => held(false))
  })
}

// Resolves once the tab holds the lock of an id of its own; a copy's token
// is dropped first, as it belongs to the tab it was copied from.
export async function ownTab(tab: Tab): Promise<void> {
  const { locks, storage } = tab
  if (!locks) return
  const id = storage.getItem(TAB_KEY)
  if (id !== null && await holdLock(locks, `xterm-tab:${id}`)) return
  if (id !== null) storage.removeItem(TOKEN_KEY)
  const own = tab.newId()
  storage.setItem(TAB_KEY, own)
  await holdLock(locks, `xterm-tab:${own}`)
}
