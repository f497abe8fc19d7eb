-- Item saves: each request updates one item of the pool from the revision the server last gave
-- for it. Each wrk thread (and each wrk run beside it) takes its own slice of the pool and goes
-- round it.
local cfg = dofile(os.getenv("ZPS_BENCH_CONFIG"))
local counter = 0
local run = tonumber(os.getenv("ZPS_BENCH_RUN") or "0")
local threads = {}

function setup(thread)
  thread:set("slice", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local ids, revs, next_i = {}, {}, 1

function init(args)
  local n = #cfg.items
  local slices = cfg.threads * cfg.runs
  local per = math.floor(n / slices)
  local first = (run * cfg.threads + slice) * per
  for k = 1, per do
    local item = cfg.items[first + k]
    ids[k] = item.id
    revs[item.id] = item.revision
  end
  wrk.method = "PUT"
  wrk.headers["Authorization"] = "Bearer " .. cfg.token
  wrk.headers["Content-Type"] = "application/json"
end

-- An item whose last save has not been answered yet is passed over, so no save is ever sent from
-- a revision that is about to change; one that was answered with an error stays out (its revision
-- is no longer known) instead of conflicting on every later round.
local busy = {}

function request()
  local id = ids[next_i]
  for _ = 1, #ids do
    if not busy[id] then break end
    next_i = next_i % #ids + 1
    id = ids[next_i]
  end
  next_i = next_i % #ids + 1
  busy[id] = true
  local body = '{"key_version":' .. cfg.key_version .. ',"revision":' .. revs[id] ..
               ',"ciphertext":"' .. cfg.ciphertext .. '"}'
  return wrk.format(nil, "/api/v1/items/" .. id, nil, body)
end

function response(status, headers, body)
  if status ~= 200 then io.stderr:write("save answered ", status, ": ", body:sub(1, 200), "\n") end
  local id, rev = body:match('"id":"([^"]+)","revision":(%d+)')
  if id and revs[id] then
    revs[id] = tonumber(rev)
    busy[id] = nil
  end
end

dofile(os.getenv("ZPS_BENCH_DIR") .. "/report.lua")
