import assert from 'node:assert/strict'
import test from 'node:test'
import { TOKEN_KEY } from './connection.ts'
import { TAB_KEY, ownTab } from './tab_lock.ts'
import { mapStorage } from './test_support.ts'

// Locks as a browser holds them: a name held by another page is refused
// (here at once, where a browser waits for the timeout first).
function fakeLocks(heldElsewhere: string[]) {
  const held: string[] = []
  return {
    held,
    request(name: string, _options: LockOptions, callback: () => Promise<void>) {
      if (heldElsewhere.includes(name) || held.includes(name)) return Promise.reject(new Error('timed out'))
      held.push(name)
      void callback()
      return new Promise(() => {})
    },
  }
}

test('a tab keeps its token unless it is the copy of a tab that still holds its id', async () => {
  const cases = [
    { name: 'a new tab', stored: {}, elsewhere: [], kept: { [TAB_KEY]: 'new' }, held: ['xterm-tab:new'] },
    { name: 'a reload', stored: { [TAB_KEY]: 'old', [TOKEN_KEY]: 't' }, elsewhere: [],
      kept: { [TAB_KEY]: 'old', [TOKEN_KEY]: 't' }, held: ['xterm-tab:old'] },
    { name: 'a copy', stored: { [TAB_KEY]: 'old', [TOKEN_KEY]: 't' }, elsewhere: ['xterm-tab:old'],
      kept: { [TAB_KEY]: 'new' }, held: ['xterm-tab:new'] },
  ]
  for (const { name, stored, elsewhere, kept, held } of cases) {
    const store = new Map<string, string>(Object.entries(stored))
    const locks = fakeLocks(elsewhere)
    await ownTab({ locks: locks as unknown as LockManager, storage: mapStorage(store), newId: () => 'new' })
    assert.deepEqual(Object.fromEntries(store), kept, name)
    assert.deepEqual(locks.held, held, name)
  }
})

test('without locks (no secure context) a tab keeps whatever it was given', async () => {
  const store = new Map([[TAB_KEY, 'old'], [TOKEN_KEY, 't']])
  await ownTab({ locks: undefined, storage: mapStorage(store), newId: () => 'new' })
  assert.deepEqual(Object.fromEntries(store), { [TAB_KEY]: 'old', [TOKEN_KEY]: 't' })
})
