// The engine contract (engine_contract.h) run against the PostgreSQL engine
// on a throwaway server: the contract table has a serial primary key, each
// connection is a driver of its own, as another program would have. Run
// twice: with a trigger that sends NOTIFY (the engine listens) and without
// one (the engine polls).
#include <memory>

#include "data/engine_contract.h"
#include "data/pg_engine.h"
#include "support/pg_server_env.h"

namespace {

class PgBackend : public EngineContractBackend {
 public:
  explicit PgBackend(bool notifying) : FNotifying(notifying) {}
  void CreateTable() override {
    ptest::Server().Psql(
        "drop table if exists contract, contract_loose;"
        "create table contract (id serial primary key, name varchar(20), qty integer, day date);"
        "insert into contract (name, qty, day) values ('Alpha', 1, '2024-01-05'), ('Beta', 2, '2024-02-29'),"
        "  ('Gamma', 3, '2023-12-31');"
        "create table contract_loose as select name, qty, day from contract order by id;" +
        std::string(FNotifying ? "create or replace function tell() returns trigger language plpgsql as $$ begin "
                                 "perform pg_notify('picturetable', tg_table_schema || '.' || tg_table_name); "
                                 "return null; end $$;"
                                 "create trigger tell after insert or update or delete on contract "
                                 "for each statement execute function tell();"
                               : ""));
  }
  std::unique_ptr<TEngineTable> Open() override { return OpenPgDriver(ptest::Server().Uri())->OpenTable("contract"); }
  std::unique_ptr<TEngineTable> OpenMissing() override {
    return OpenPgDriver(ptest::Server().Uri())->OpenTable("missing");
  }
  std::unique_ptr<TEngineTable> OpenReadOnly() override {
    return OpenPgDriver(ptest::Server().Uri())->OpenTable("contract_loose");
  }
  void Break() override { ptest::Server().Stop(); }
  void Mend() override { ptest::Server().Start(); }

 private:
  bool FNotifying;
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Engines, EngineContract,
    ::testing::Values(EngineContractParam{"pg_polled", [] { return std::make_unique<PgBackend>(false); }},
                      EngineContractParam{"pg_notified", [] { return std::make_unique<PgBackend>(true); }}),
    EngineContractName);
