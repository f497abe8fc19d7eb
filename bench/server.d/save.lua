-- Item saves: each request updates one item of the pool from the revision the server last gave
-- for it. Each wrk thread takes its own slice of the pool and goes round it, so an item comes back
-- long after its previous answer arrived: no save is made from a stale revision.
local cfg = dofile(os.getenv("ZPS_BENCH_CONFIG"))
local counter = 0
local threads = {}

function setup(thread)
  thread:set("slice", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local ids, revs, next_i = {}, {}, 1

function init(args)
  local n = #cfg.items
  local per = math.floor(n / cfg.threads)
  for k = 1, per do
    local item = cfg.items[slice * per + k]
    ids[k] = item.id
    revs[item.id] = item.revision
  end
  wrk.method = "PUT"
  wrk.headers["Authorization"] = "Bearer " .. cfg.token
  wrk.headers["Content-Type"] = "application/json"
end

function request()
  local id = ids[next_i]
  next_i = next_i % #ids + 1
  local body = '{"key_version":' .. cfg.key_version .. ',"revision":' .. revs[id] ..
               ',"ciphertext":"' .. cfg.ciphertext .. '"}'
  return wrk.format(nil, "/api/v1/items/" .. id, nil, body)
end

function response(status, headers, body)
  if status ~= 200 then io.stderr:write("save answered ", status, ": ", body:sub(1, 200), "\n") end
  local id, rev = body:match('"id":"([^"]+)","revision":(%d+)')
  if id and revs[id] then revs[id] = tonumber(rev) end
end

dofile(os.getenv("ZPS_BENCH_DIR") .. "/report.lua")
