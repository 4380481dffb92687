import assert from 'node:assert/strict'
import test from 'node:test'
import { ASKING_ARMED_MS, askingCommand, pageKeys, shownWord } from './keys.ts'

// The keys' effects, in order, on a fake session and widget.
function fixture({ ended = false, readonly = false } = {}) {
  const done: string[] = []
  let clock = 0
  const target = {
    ended,
    input: (data: string) => done.push(`input ${JSON.stringify(data)}`),
    interrupt: () => done.push('interrupt'),
    restart: () => done.push('restart'),
  }
  const widget = {
    write: (data: string) => done.push(`write ${JSON.stringify(data)}`),
    focus: () => done.push('focus'),
    clear: () => done.push('clear'),
  }
  const keys = pageKeys(widget, target, () => readonly, () => clock)
  return { done, keys, later: (ms: number) => { clock += ms } }
}

type Keys = ReturnType<typeof pageKeys>

const key = (type: string, key: string, { ctrlKey = true, altKey = false } = {}) => ({ type, key, ctrlKey, altKey })

test('keys are input while the program runs, and only Enter counts once it has ended', () => {
  const cases = [
    { ended: false, data: ['ls', '\r', '\x1b'], done: ['input "ls"', 'input "\\r"', 'input "\\u001b"'] },
    { ended: true, data: ['ls', '\x1b', '\r'], done: ['restart'] },
  ]
  for (const { ended, data, done: expected } of cases) {
    const { done, keys } = fixture({ ended })
    for (const chunk of data) keys.onData(chunk)
    assert.deepEqual(done, expected, `ended: ${ended}`)
  }
})

test('Ctrl+C interrupts on key-down only, unless read-only; Ctrl+Alt+L clears; other keys go to the widget', () => {
  const cases = [
    { readonly: false, event: key('keydown', 'c'), passed: false, done: ['interrupt'] },
    { readonly: false, event: key('keyup', 'c'), passed: false, done: [] },
    { readonly: false, event: key('keypress', 'c'), passed: false, done: [] },
    { readonly: true, event: key('keydown', 'c'), passed: false, done: [] },
    { readonly: false, event: key('keydown', 'l', { altKey: true }), passed: false, done: ['clear'] },
    { readonly: false, event: key('keydown', 'l'), passed: true, done: [] },
    { readonly: false, event: key('keydown', 'c', { ctrlKey: false }), passed: true, done: [] },
  ]
  for (const { readonly, event, passed, done: expected } of cases) {
    const { done, keys } = fixture({ readonly })
    assert.equal(keys.onKey(event), passed, JSON.stringify(event))
    assert.deepEqual(done, expected, JSON.stringify(event))
  }
})

test('while the page asks, only an answer counts, and none in its first half second', async () => {
  const answers = [
    { answer: (keys: Keys) => keys.onData('\r'), run: true, shown: '\r\n' },
    { answer: (keys: Keys) => keys.onData('\x1b'), run: false,
      shown: '\x1b[2m[started without the arguments]\x1b[0m\r\n' },
    { answer: (keys: Keys) => keys.onKey(key('keydown', 'c')), run: false,
      shown: '\x1b[2m[started without the arguments]\x1b[0m\r\n' },
  ]
  for (const { answer, run, shown } of answers) {
    const { done, keys, later } = fixture()
    let answered: boolean | null = null
    void keys.ask(['vim'], ['-c', 'q']).then((value) => { answered = value })
    assert.match(done[0], /asks to run.*vim -c q/)
    done.length = 0
    keys.onData('x')
    answer(keys)
    later(ASKING_ARMED_MS - 1)
    answer(keys)
    await Promise.resolve()
    assert.deepEqual([answered, done], [null, []], 'too early')
    later(1)
    answer(keys)
    await Promise.resolve()
    assert.deepEqual([answered, done], [run, [`write ${JSON.stringify(shown)}`]])
    // Answered: keys are input again.
    keys.onData('y')
    assert.deepEqual(done.at(-1), 'input "y"')
  }
})

test('the page asks when its document is marked or framed, naming the program when the mark does', () => {
  const cases: { marked: boolean, content: string | null, framed: boolean, asks: string[] | null }[] = [
    { marked: false, content: null, framed: false, asks: null },
    { marked: true, content: '["python3","-q"]', framed: false, asks: ['python3', '-q'] },
    { marked: true, content: 'not json', framed: false, asks: ['the program'] },
    { marked: true, content: '[1]', framed: false, asks: ['the program'] },
    { marked: true, content: null, framed: false, asks: ['the program'] },
    { marked: false, content: null, framed: true, asks: ['the program'] },
  ]
  for (const { marked, content, framed, asks } of cases) {
    assert.deepEqual(askingCommand(marked, content, framed), asks, JSON.stringify({ marked, content, framed }))
  }
})

test('a word is shown as a shell takes it back, with control and reordering characters escaped', () => {
  const cases = [
    ['plain/file-1.txt', 'plain/file-1.txt'],
    ['two words', "'two words'"],
    ["it's", "'it'\\''s'"],
    ['\x1b[2J', "'\\u{1b}[2J'"],
    ['a\u202eb', "'a\\u{202e}b'"],
  ]
  for (const [word, shown] of cases) assert.equal(shownWord(word), shown, JSON.stringify(word))
})
