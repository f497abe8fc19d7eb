-- Incremental syncs with nothing new, from several accounts in turn (as many devices of many
-- people are, each account within its share of the server's reading): each account's cursor is
-- the one the setup's last sync gave it.
local cfg = dofile(os.getenv("ZPS_BENCH_CONFIG"))
local requests = {}
local n = 0

-- Made here, once wrk has set the Host header that every request needs.
function init(args)
  for i, s in ipairs(cfg.syncers) do
    requests[i] = wrk.format("GET", "/api/v1/sync?since=" .. s.cursor,
      { ["Authorization"] = "Bearer " .. s.token, ["Accept"] = "application/json" })
  end
end

function request()
  n = n % #requests + 1
  return requests[n]
end

dofile(os.getenv("ZPS_BENCH_DIR") .. "/report.lua")
