// Random passwords and passphrases from the platform's secure random source, and a rough
// strength estimate for the editor's meter.

// Easily confused characters (l, I, O, 0, 1) are left out so a password can be read aloud or typed
// from a screen without mistakes.
const SETS = [
  ["lower", "abcdefghijkmnopqrstuvwxyz"],
  ["upper", "ABCDEFGHJKLMNPQRSTUVWXYZ"],
  ["digits", "23456789"],
  ["symbols", "!#$%&*+-=?@^_~"],
];

// Plain, concrete words, 3 to 8 letters, alphabetical; each carries log2(304) ≈ 8.2 bits.
const WORDS = `
acorn alder almond amber anchor anvil apple apricot ash aspen autumn avocado
axe badger bagel bamboo banana barley barn basil basket beach beacon bean
bear beaver bee beech beetle bell bench berry birch bison blanket boat
bobcat bonfire boot bottle boulder bowl branch bread breeze brick bridge brook
broom bucket buffalo butter cabin cactus camel candle canoe canyon carrot castle
cedar celery chair chalk cheese cherry chestnut cider clay cliff clock cloud
clover coast cobalt coconut comet compass copper coral cotton cougar cove coyote
crab crane creek cricket crow daisy deer desert dew dingo dolphin donkey
dove drum duck dune eagle eel elk elm emerald falcon feather fern
ferret fig finch fjord flame flint flute fog forest fossil fox frog
frost garden garlic gecko geyser ginger glacier goat goose granite grape gravel
grove gull hammer harbor hare hawk hazel heron honey horse ice iris
island ivory ivy jackal jade jaguar jasmine jetty juniper kale kayak kelp
kettle kiwi koala ladder lagoon lake lamp lantern larch lark lava leaf
lemon lentil lily lime linen lion lizard llama lobster lotus magpie maize
mango maple marble marsh meadow melon mesa mint mirror moose moss mountain
mussel nectar nettle nutmeg oak oasis ocean olive onion orange orchid osprey
otter owl oyster paddle panda panther papaya parrot peach peanut pear pebble
pelican pepper pigeon pillow pine plum pond poppy potato puffin pumpkin quail
quartz quill quince rabbit raccoon radish rain raven reed reef ribbon rice
river robin rock rope rose ruby saddle sage salmon sand sapling shore
shovel silver sky slate snail snow sparrow spider spinach spoon spruce squash
squid stone stork straw stream swan teapot thistle thunder tiger timber toad
tomato topaz tortoise trout tulip tundra turnip turtle umbrella valley velvet vine
violet wagon walnut walrus whale wheat willow window wolf wool wren yak
yarrow zebra zephyr zinc`.trim().split(/\s+/);

export const WORD_COUNT = WORDS.length;

function secureUint32() {
  return crypto.getRandomValues(new Uint32Array(1))[0];
}

// Rejection sampling keeps every index equally likely: values at or above the largest multiple of
// n below 2^32 would favour the low indexes, so they are drawn again.
export function randomIndex(n, draw = secureUint32) {
  const limit = Math.floor(0x100000000 / n) * n;
  let value = draw();
  while (value >= limit) value = draw();
  return value % n;
}

// The characters left out above, by set, for people who turn "Avoid look-alikes" off.
const LOOK_ALIKES = { lower: "l", upper: "IO", digits: "01", symbols: "" };

export function generatePassword({ length = 20, lower = true, upper = true, digits = true, symbols = true, lookAlikes = false } = {}) {
  const wanted = { lower, upper, digits, symbols };
  let chosen = SETS.filter(([name]) => wanted[name]).map(([name, chars]) => (lookAlikes ? chars + LOOK_ALIKES[name] : chars));
  if (chosen.length === 0) chosen = [SETS[0][1]];
  const size = Math.max(Number(length) || 0, chosen.length);
  const all = chosen.join("");
  const chars = chosen.map((set) => set[randomIndex(set.length)]);
  while (chars.length < size) chars.push(all[randomIndex(all.length)]);
  for (let i = chars.length - 1; i >= 1; i--) {
    const j = randomIndex(i + 1);
    [chars[i], chars[j]] = [chars[j], chars[i]];
  }
  return chars.join("");
}

export function generatePassphrase({ words = 5, separator = "-", capitalize = false, digit = true } = {}) {
  const picked = [];
  for (let i = 0; i < words; i++) {
    const word = WORDS[randomIndex(WORDS.length)];
    picked.push(capitalize ? word[0].toUpperCase() + word.slice(1) : word);
  }
  if (digit && picked.length > 0) picked[randomIndex(picked.length)] += String(randomIndex(10));
  return picked.join(separator);
}

// The editor's generator options as kept on this device: anything missing or out of range takes
// its default, so a stored value from another version never makes a weak or broken secret.
export const GENERATOR_DEFAULTS = Object.freeze({
  kind: "password",
  length: 20,
  lower: true,
  upper: true,
  digits: true,
  symbols: true,
  lookAlikes: false,
  words: 5,
  separator: "-",
  capitalize: false,
  digit: true,
});
export const SEPARATORS = Object.freeze(["-", ".", "_", " ", ","]);
export const LENGTH_RANGE = Object.freeze([8, 128]);
export const WORDS_RANGE = Object.freeze([3, 12]);

export function generatorOptions(stored) {
  const given = stored !== null && typeof stored === "object" ? stored : {};
  const out = { ...GENERATOR_DEFAULTS };
  if (given.kind === "password" || given.kind === "passphrase") out.kind = given.kind;
  const whole = (value, [low, high], fallback) => (Number.isInteger(value) ? Math.min(high, Math.max(low, value)) : fallback);
  out.length = whole(given.length, LENGTH_RANGE, out.length);
  out.words = whole(given.words, WORDS_RANGE, out.words);
  for (const key of ["lower", "upper", "digits", "symbols", "lookAlikes", "capitalize", "digit"]) {
    if (typeof given[key] === "boolean") out[key] = given[key];
  }
  if (SEPARATORS.includes(given.separator)) out.separator = given.separator;
  return out;
}

// A password or a passphrase as the options say.
export function generateWith(options) {
  const o = generatorOptions(options);
  return o.kind === "passphrase" ? generatePassphrase(o) : generatePassword(o);
}

// The meter's word: below 40 bits a guess is within reach, 60 holds against an online attack,
// 100 and more against an offline one with today's hardware.
export function strength(bits) {
  if (!(bits > 0)) return null;
  if (bits < 40) return { word: "Weak", level: "weak" };
  if (bits < 60) return { word: "Fair", level: "fair" };
  if (bits < 100) return { word: "Strong", level: "strong" };
  return { word: "Very strong", level: "very-strong" };
}

export function estimateBits(password) {
  const text = String(password ?? "");
  if (text === "") return 0;
  let pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(text)) pool += 33;
  const effective = Math.min(text.length, 2 * new Set(text).size);
  return Math.round(Math.log2(pool) * effective);
}
