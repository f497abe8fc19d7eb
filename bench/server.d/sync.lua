-- Incremental syncs with nothing new: the cursor is the one the setup's last sync gave.
local cfg = dofile(os.getenv("ZPS_BENCH_CONFIG"))
wrk.method = "GET"
wrk.path = "/api/v1/sync?since=" .. cfg.cursor
wrk.headers["Authorization"] = "Bearer " .. cfg.token
wrk.headers["Accept"] = "application/json"

dofile(os.getenv("ZPS_BENCH_DIR") .. "/report.lua")
