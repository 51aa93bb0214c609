// The type-code table: the four-character model code of a device number to
// the model number the model decision switches on.
#pragma once

#include <memory>
#include <string>
#include <vector>

struct HashNode {
  std::string key;
  int value;
  std::unique_ptr<HashNode> next;
};

struct HashTable {
  std::vector<std::unique_ptr<HashNode>> buckets;
};

// h = h * 32 + byte over the key (unsigned 32-bit), modulo `buckets`.
unsigned int hash(const char* key, unsigned int buckets);
std::unique_ptr<HashTable> createHashTable(unsigned int buckets);
// New entries go to the head of their bucket.
void insert(HashTable* table, const char* key, int value);
// The value stored for `key`, or -1.
int find(const HashTable* table, const char* key);

// One row of the type-code table.
struct type_code_row {
  const char* code;       // characters 3 to 6 of the device number
  int model_number;       // the table's value
  int device_type;        // what device_init is given; 0: no model
  const char* model_log;  // the model's log line, followed by the code
};

// Every row, in insertion order.
const std::vector<type_code_row>& type_code_rows();

// The table with every row inserted (10 buckets); built once, kept for the
// life of the process.
const HashTable& type_code_table();
